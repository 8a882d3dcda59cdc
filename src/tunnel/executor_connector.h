#pragma once

#include <functional>

#include "base/error.h"
#include "platform/fd.h"

namespace halvane {

// How a tunnel session reaches the local executor: each call gives a new connection into it
// (a connected stream socket, close-on-exec and non-blocking) or the reason there is none.
// The connector plugs in the executor's own; the tunnel links nothing of the executor.
using ExecutorConnector = std::function<Result<UniqueFd>()>;

}  // namespace halvane
