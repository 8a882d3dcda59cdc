#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace halvane {

struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// One name lookup for a stream socket, under way in the background. getaddrinfo itself
// cannot be interrupted, and a thread of ours blocked in it could be neither stopped nor
// joined in time; the C library's asynchronous lookup runs it on the library's own
// workers instead, so a caller that stops waiting simply drops the lookup.
class NameLookup {
 public:
  // A literal address is answered at once without the resolver.
  static Result<NameLookup> start(const std::string& host, const std::string& service);

  NameLookup(NameLookup&&) noexcept;
  NameLookup& operator=(NameLookup&&) noexcept;
  ~NameLookup();  // cancels a lookup still waiting; one under way is freed when it ends

  // Readable once the answer is in.
  int fd() const noexcept;
  // The addresses, or the resolver's reason (its own text) when there are none.
  // Only once fd() is readable.
  Result<std::vector<SocketAddress>> addresses() const;

  struct State;

 private:
  explicit NameLookup(State* s) noexcept : state_(s) {}
  State* state_ = nullptr;
};

}  // namespace halvane
