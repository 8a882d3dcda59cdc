#include "gateway/server/event_loop.h"

#include <fcntl.h>

#include <cerrno>

#include "core/format.h"

namespace halvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<tcp::acceptor> listenAllIPv4(asio::io_context& io, std::uint16_t port) {
  std::string what = format("listen tcp 0.0.0.0:%d", static_cast<int>(port));
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) return Error::system(what + ": socket", ec.value());
  // As every server does: a restarted gateway must not wait out the old sockets' TIME_WAIT.
  // It does not let two listeners share the port: a second gateway still gets EADDRINUSE.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) return Error::system(what + ": bind", ec.value());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::system(what + ": listen", ec.value());
  return acceptor;
}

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
