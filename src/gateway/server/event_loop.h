#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/error.h"
#include "core/run_context.h"

namespace halvane {

// A TCP listener on every IPv4 interface at port ("0.0.0.0:port"). Fails with the system's
// text, "listen tcp 0.0.0.0:PORT: bind: Address already in use" for a taken port.
Result<boost::asio::ip::tcp::acceptor> listenAllIPv4(boost::asio::io_context& io, std::uint16_t port);

// Runs stopped on the loop once the run ends (at once when it already has).
class StopWatch {
 public:
  StopWatch(boost::asio::io_context& io, const RunContext& ctx, std::function<void()> stopped);

 private:
  boost::asio::posix::stream_descriptor wake_;
};

// Connections that have not yet earned a place (proven the code, or delivered a request),
// oldest first. Admitting one beyond the cap evicts the oldest: idle peers cannot lock out
// a newcomer that knows the code. Each entry is closed through its own close().
template <class Conn>
class PendingSet {
 public:
  using Handle = typename std::list<std::weak_ptr<Conn>>::iterator;

  explicit PendingSet(std::size_t cap) : cap_(cap) {}

  Handle admit(const std::shared_ptr<Conn>& conn) {
    while (list_.size() >= cap_) {
      auto oldest = list_.front().lock();
      list_.pop_front();
      if (oldest) oldest->evicted();
    }
    return list_.insert(list_.end(), conn);
  }
  void leave(Handle h) { list_.erase(h); }
  // Closes every member (the run's end).
  void closeAll() {
    auto all = std::move(list_);
    list_.clear();
    for (auto& weak : all) {
      if (auto c = weak.lock()) c->evicted();
    }
  }
  std::size_t size() const { return list_.size(); }

 private:
  std::size_t cap_;
  std::list<std::weak_ptr<Conn>> list_;
};

}  // namespace halvane
