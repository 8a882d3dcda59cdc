// The lookup made in start() itself, so a stop is noticed only after it: on macOS, whose
// asynchronous resolver would let a stop end it as on Linux, and in a ThreadSanitizer build,
// whose runtime cannot follow the threads the C library starts for its asynchronous lookups
// (they call malloc before the runtime knows them, and crash).
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/name_lookup.h"
#include "platform/wake_fd.h"

namespace halvane {

struct NameLookup::State {
  explicit State(WakeFd d) : done(std::move(d)) {}
  int rc = 0;
  std::vector<SocketAddress> found;
  WakeFd done;
};

Result<NameLookup> NameLookup::start(const std::string& host, const std::string& service) {
  auto done = WakeFd::create();
  if (!done) return done.error();
  auto* s = new State(std::move(*done));
  NameLookup lookup(s);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  s->rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<socklen_t>(ai->ai_addrlen);
    a.family = ai->ai_family;
    s->found.push_back(a);
  }
  if (res) ::freeaddrinfo(res);
  s->done.signal();
  return lookup;
}

NameLookup::NameLookup(NameLookup&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

NameLookup& NameLookup::operator=(NameLookup&& other) noexcept {
  if (this != &other) {
    delete state_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

NameLookup::~NameLookup() {
  delete state_;
}

int NameLookup::fd() const noexcept {
  return state_->done.fd();
}

Result<std::vector<SocketAddress>> NameLookup::addresses() const {
  if (state_->rc != 0)
    return Error(state_->rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(state_->rc));
  return state_->found;
}

}  // namespace halvane
