// Modes whose subsystems are still being built end honestly instead of pretending.
#include "entry/fatal.h"
#include "entry/modes.h"

namespace halvane {

}  // namespace halvane
