#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/run_context.h"

namespace halvane {

// Runs stopped on the loop once the run ends (at once when it already has).
class StopWatch {
 public:
  StopWatch(boost::asio::io_context& io, const RunContext& ctx, std::function<void()> stopped);

 private:
  boost::asio::posix::stream_descriptor wake_;
};

}  // namespace halvane
