#include <netdb.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fd.h"
#include "platform/name_lookup.h"

namespace halvane {

// Shared by the caller's NameLookup and the library's completion notice; the last of the
// two to let go frees it, so an abandoned lookup still has its buffers when it finishes.
struct NameLookup::State {
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb request{};
  UniqueFd done;  // eventfd, written by the notice
  std::atomic<int> holders{1};
  bool literal = false;  // answered at once: no notice will come
};

namespace {

using State = NameLookup::State;

void release(State* s) noexcept {
  if (s->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (s->request.ar_result) ::freeaddrinfo(s->request.ar_result);
  delete s;
}

// Runs on a thread of the C library's once the lookup has ended.
void finished(sigval v) {
  auto* s = static_cast<State*>(v.sival_ptr);
  std::uint64_t one = 1;
  (void)!::write(s->done.get(), &one, sizeof one);
  release(s);
}

std::string reason(int rc) {
  return rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
}

}  // namespace

Result<NameLookup> NameLookup::start(const std::string& host, const std::string& service) {
  auto* s = new (std::nothrow) State;
  if (!s) return Error("out of memory");
  NameLookup lookup(s);
  s->host = host;
  s->service = service;
  s->hints.ai_family = AF_UNSPEC;
  s->hints.ai_socktype = SOCK_STREAM;
  s->hints.ai_flags = AI_NUMERICSERV;
  s->done.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->done) return Error::system("eventfd", errno);
  s->request.ar_name = s->host.c_str();
  s->request.ar_service = s->service.c_str();
  s->request.ar_request = &s->hints;

  addrinfo numeric = s->hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  if (::getaddrinfo(s->host.c_str(), s->service.c_str(), &numeric, &s->request.ar_result) == 0) {
    s->literal = true;
    std::uint64_t one = 1;
    (void)!::write(s->done.get(), &one, sizeof one);
    return lookup;
  }
  s->request.ar_result = nullptr;

  sigevent notice{};
  notice.sigev_notify = SIGEV_THREAD;
  notice.sigev_notify_function = finished;
  notice.sigev_value.sival_ptr = s;
  gaicb* list[1] = {&s->request};
  s->holders.fetch_add(1, std::memory_order_relaxed);  // the notice's share
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &notice); rc != 0) {
    s->holders.fetch_sub(1, std::memory_order_relaxed);  // never queued: no notice
    return Error(reason(rc));
  }
  return lookup;
}

NameLookup::NameLookup(NameLookup&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

NameLookup& NameLookup::operator=(NameLookup&& other) noexcept {
  if (this != &other) {
    NameLookup gone(std::move(*this));
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

NameLookup::~NameLookup() {
  if (!state_) return;
  // A lookup still queued is taken back, and its notice with it; one that a worker has
  // begun cannot be, and its notice frees the state when it ends.
  if (!state_->literal && ::gai_cancel(&state_->request) == EAI_CANCELED) release(state_);
  release(state_);
}

int NameLookup::fd() const noexcept {
  return state_->done.get();
}

Result<std::vector<SocketAddress>> NameLookup::addresses() const {
  if (!state_->literal) {
    // The worker's errno is not ours to read: a system failure is named as such.
    if (int rc = ::gai_error(&state_->request); rc != 0) return Error(::gai_strerror(rc));
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = state_->request.ar_result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<socklen_t>(ai->ai_addrlen);
    a.family = ai->ai_family;
    out.push_back(a);
  }
  return out;
}

}  // namespace halvane
