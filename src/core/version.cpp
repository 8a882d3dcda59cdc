#include "core/version.h"

namespace halvane {

// Defined for this file alone, so that a new version rebuilds one object.
const char* const kConnectorVersion = HALVANE_VERSION;

}  // namespace halvane
