#include "gateway/server/event_loop.h"

#include <fcntl.h>

namespace halvane {

namespace asio = boost::asio;

StopWatch::StopWatch(asio::io_context& io, const RunContext& ctx, std::function<void()> stopped) : wake_(io) {
  // A duplicate: the loop's descriptor object closes what it holds, and the run's wake-up
  // descriptor belongs to the run.
  int fd = ::fcntl(ctx.wakeFd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    // Without a watch the loop could never end; end it now rather than hang at the run's end.
    asio::post(io, std::move(stopped));
    return;
  }
  wake_.assign(fd);
  wake_.async_wait(asio::posix::stream_descriptor::wait_read,
                   [stopped = std::move(stopped)](const boost::system::error_code&) { stopped(); });
}

}  // namespace halvane
