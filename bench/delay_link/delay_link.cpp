// A long network link for the benchmarks, between two loopback ports: every accepted
// connection is forwarded to the target, and each direction behaves like a path with a
// one-way delay, a bottleneck rate and a bounded queue in front of that bottleneck.
//
//   halvane-delay-link --listen HOST:PORT --target HOST:PORT --delay-ms MS
//                      [--rate-mbps MBIT] [--queue-kib KIB]
//
// Prints "listening PORT" once it accepts connections; serves until SIGTERM or SIGINT.
//
// Each chunk read from one side is stamped when it leaves the bottleneck (the later of now
// and the moment the previous chunk finished, plus its own size at the rate) and is written
// to the other side one delay later. Bytes on the wire (rate x delay) and bytes waiting at
// the bottleneck (--queue-kib) are held here; while that much is held nothing more is read,
// so the sender's kernel buffers fill and it feels the link's backpressure as it would on a
// real path, instead of pouring everything into an unbounded buffer. The proxy's own socket
// buffers are kept small for the same reason: they would be an unmetered queue.
//
// One thread, one epoll set, level-triggered; the only wait is epoll's, until the next
// chunk is due.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBytes = 64 * 1024;
// The proxy's kernel buffers on both sides: a few reads' worth, far below what the link holds.
constexpr int kSocketBufferBytes = 256 * 1024;

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string target;
  std::chrono::nanoseconds delay{0};
  double bytesPerSecond = 100e6;  // 800 Mbit/s
  std::size_t queueBytes = 0;     // 0: one delay's worth at the rate (set after parsing)
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "halvane-delay-link: %s\n", what.c_str());
  std::exit(2);
}

sockaddr_storage parseAddress(const std::string& text, socklen_t* len) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) die("address without port: " + text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), text.substr(colon + 1).c_str(), &hints, &res) != 0)
    die("bad address: " + text);
  sockaddr_storage out{};
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  *len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return out;
}

void tuneSocket(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
}

struct Chunk {
  Clock::time_point due;
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0, sent = 0;  // size 0: the sender's end of stream
};

// One direction of one connection.
struct Direction {
  int from = -1, to = -1;
  std::deque<Chunk> chunks;
  std::size_t held = 0;              // read and not yet written on
  Clock::time_point bottleneckFree;  // when the bottleneck has sent everything before
  bool fromEnded = false;
  bool toShut = false;
  bool blocked = false;  // the receiver's socket is full
};

struct Connection {
  int a = -1, b = -1;
  Direction ab, ba;
  std::uint32_t maskA = 0, maskB = 0;
  bool broken = false;
};

class Link {
 public:
  explicit Link(Options opt) : opt_(std::move(opt)) {
    target_ = parseAddress(opt_.target, &targetLen_);
    socklen_t len = 0;
    auto addr = parseAddress(opt_.listen, &len);
    listener_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 512) != 0)
      die("cannot listen on " + opt_.listen + ": " + std::strerror(errno));
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    add(listener_, EPOLLIN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    add(signals_, EPOLLIN);
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &boundLen);
    int port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    std::printf("listening %d\n", port);
    std::fflush(stdout);
  }

  void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      auto timeout = nextTimeout();
      int n = ::epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()),
                             timeout ? &*timeout : nullptr, nullptr);
      if (n < 0 && errno != EINTR) die(std::string("epoll_wait: ") + std::strerror(errno));
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == signals_) return;
        if (fd == listener_) {
          acceptAll();
          continue;
        }
        auto it = byFd_.find(fd);
        if (it == byFd_.end()) continue;
        Connection& c = *it->second;
        // A readable or writable socket: the pass below does the work for both directions.
        if (events[i].events & (EPOLLERR)) c.broken = true;
      }
      pass();
    }
  }

 private:
  void add(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }

  void acceptAll() {
    for (;;) {
      int a = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (a < 0) return;
      int b = ::socket(target_.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      tuneSocket(a);
      tuneSocket(b);
      if (b < 0 ||
          (::connect(b, reinterpret_cast<sockaddr*>(&target_), targetLen_) != 0 && errno != EINPROGRESS)) {
        ::close(a);
        if (b >= 0) ::close(b);
        continue;
      }
      auto c = std::make_shared<Connection>();
      c->a = a;
      c->b = b;
      c->ab.from = a;
      c->ab.to = b;
      c->ba.from = b;
      c->ba.to = a;
      auto now = Clock::now();
      c->ab.bottleneckFree = c->ba.bottleneckFree = now;
      add(a, 0);
      add(b, 0);
      byFd_[a] = c;
      byFd_[b] = c;
      connections_.push_back(c);
    }
  }

  std::size_t limitBytes() const {
    auto onWire = opt_.bytesPerSecond * std::chrono::duration<double>(opt_.delay).count();
    return static_cast<std::size_t>(onWire) + opt_.queueBytes;
  }

  // Reads what the link may take now; returns false when the connection must end.
  bool readSide(Direction& d, Clock::time_point now) {
    while (!d.fromEnded && d.held < limitBytes()) {
      std::size_t want = std::min(kReadBytes, limitBytes() - d.held);
      auto buf = std::make_unique_for_overwrite<char[]>(want);
      ssize_t n = ::read(d.from, buf.get(), want);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        if (errno == ENOTCONN) return true;  // the target's connect is still under way
        return false;
      }
      auto size = static_cast<std::size_t>(n);
      auto departs = std::max(now, d.bottleneckFree) +
                     std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(size) / opt_.bytesPerSecond));
      d.bottleneckFree = departs;
      d.chunks.push_back({departs + opt_.delay, std::move(buf), size, 0});
      d.held += size;
      if (n == 0) d.fromEnded = true;
    }
    return true;
  }

  bool writeSide(Direction& d, Clock::time_point now) {
    d.blocked = false;
    while (!d.chunks.empty() && d.chunks.front().due <= now) {
      Chunk& c = d.chunks.front();
      if (c.size == 0) {
        ::shutdown(d.to, SHUT_WR);
        d.toShut = true;
        d.chunks.pop_front();
        continue;
      }
      ssize_t n = ::send(d.to, c.bytes.get() + c.sent, c.size - c.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ENOTCONN) {
          d.blocked = true;
          return true;
        }
        return false;
      }
      c.sent += static_cast<std::size_t>(n);
      d.held -= static_cast<std::size_t>(n);
      if (c.sent < c.size) {
        d.blocked = true;
        return true;
      }
      d.chunks.pop_front();
    }
    return true;
  }

  void pass() {
    auto now = Clock::now();
    for (auto& c : connections_) {
      if (!c->broken) c->broken = !writeSide(c->ab, now) || !writeSide(c->ba, now);
      if (!c->broken) c->broken = !readSide(c->ab, now) || !readSide(c->ba, now);
      bool finished = c->ab.toShut && c->ba.toShut;
      if (c->broken || finished) {
        ::close(c->a);
        ::close(c->b);
        byFd_.erase(c->a);
        byFd_.erase(c->b);
        c->a = c->b = -1;
        continue;
      }
      setMask(c->a, c->maskA, interest(c->ab, c->ba));
      setMask(c->b, c->maskB, interest(c->ba, c->ab));
    }
    std::erase_if(connections_, [](const auto& c) { return c->a < 0; });
  }

  // What a socket waits for: readable when its outgoing direction may take more, writable
  // when its incoming direction has a due chunk that it did not take.
  std::uint32_t interest(const Direction& out, const Direction& in) const {
    std::uint32_t mask = 0;
    if (!out.fromEnded && out.held < limitBytes()) mask |= EPOLLIN;
    if (in.blocked) mask |= EPOLLOUT;
    return mask;
  }

  void setMask(int fd, std::uint32_t& current, std::uint32_t wanted) {
    if (current == wanted) return;
    epoll_event ev{};
    ev.events = wanted;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
    current = wanted;
  }

  // Until the next chunk is due, to the nanosecond: a wait in whole milliseconds would add
  // up to a millisecond to every delay.
  std::optional<timespec> nextTimeout() const {
    auto next = Clock::time_point::max();
    for (const auto& c : connections_) {
      for (const Direction* d : {&c->ab, &c->ba}) {
        if (!d->chunks.empty() && !d->blocked) next = std::min(next, d->chunks.front().due);
      }
    }
    if (next == Clock::time_point::max()) return std::nullopt;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now()).count();
    if (ns < 0) ns = 0;
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  }

  Options opt_;
  sockaddr_storage target_{};
  socklen_t targetLen_ = 0;
  int listener_ = -1, epoll_ = -1, signals_ = -1;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::unordered_map<int, std::shared_ptr<Connection>> byFd_;
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool queueGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) die("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "--listen") {
      opt.listen = value;
    } else if (arg == "--target") {
      opt.target = value;
    } else if (arg == "--delay-ms") {
      opt.delay = std::chrono::microseconds(static_cast<long>(std::stod(value) * 1000));
    } else if (arg == "--rate-mbps") {
      opt.bytesPerSecond = std::stod(value) * 1e6 / 8;
    } else if (arg == "--queue-kib") {
      opt.queueBytes = static_cast<std::size_t>(std::stoul(value)) * 1024;
      queueGiven = true;
    } else {
      die("unknown option " + arg);
    }
  }
  if (opt.target.empty() || opt.bytesPerSecond <= 0) die("--target and a positive --rate-mbps are required");
  // A bottleneck queue of 25 ms at the rate unless told otherwise: as deep as a typical
  // path's buffer, independent of the delay so that longer links are not given more.
  if (!queueGiven) opt.queueBytes = static_cast<std::size_t>(opt.bytesPerSecond * 0.025);
  ::signal(SIGPIPE, SIG_IGN);
  Link(opt).run();
  return 0;
}
