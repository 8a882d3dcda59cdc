#pragma once

// A small LAN for tests of the LAN gateway, made of network namespaces: each host is a
// namespace of its own with loopback up and one interface "lan0" at 10.77.0.<host+1>/24,
// plugged into a bridge that lives in one more namespace (the "switch"). Broadcasts to
// 255.255.255.255 and multicast to 224.0.0.0/4 leave through lan0, as on a real LAN, and
// nothing else is routed: a host reaches only the others' 10.77.0.x addresses and its own
// loopback. The protocol's fixed ports can be bound in every host at once, and nothing
// touches the machine's own interfaces.
//
// Names carry this process's id and a counter, so tests may run in parallel; names left
// behind by a test process that no longer exists are removed when the next network is made.
// Creating the network needs root and `ip netns`; when that fails the constructor throws
// std::runtime_error with the reason, so the test fails (it never skips).
//
// Destruction deletes every namespace, even when the test failed. Declare the network
// before the processes that run inside it, so that they are stopped first.

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "test_process.h"

namespace halvane::test {

// Moves the calling thread into a host's namespace for the scope and back afterwards.
// Processes it starts meanwhile begin in that namespace, and sockets it opens stay there.
class ThreadInNamespace {
 public:
  explicit ThreadInNamespace(const std::string& name);
  ~ThreadInNamespace();
  ThreadInNamespace(const ThreadInNamespace&) = delete;
  ThreadInNamespace& operator=(const ThreadInNamespace&) = delete;

 private:
  int home_;
};

class TestNetwork {
 public:
  explicit TestNetwork(int hosts = 2);
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  int hosts() const { return static_cast<int>(names_.size()); }
  // The namespace's name, for `ip netns exec` and `ip -n`.
  const std::string& name(int host) const { return names_.at(static_cast<size_t>(host)); }
  // The host's address on the LAN: 10.77.0.1 for host 0, 10.77.0.2 for host 1, ...
  std::string address(int host) const;
  static constexpr const char* kInterface = "lan0";

  // How to start a program inside the host's namespace (argv goes behind
  // `ip netns exec NAME`, which execs it, so the TestProcess's pid is the program's own).
  ProcessSpec inside(int host, ProcessSpec launch) const;

  // Runs fn on a thread of this process that has entered the host's namespace and waits
  // for it; sockets that fn opens belong to that namespace for their whole life. An
  // exception of fn is rethrown here.
  void runIn(int host, const std::function<void()>& fn) const;
  template <class F>
  auto in(int host, F&& fn) -> decltype(fn()) {
    if constexpr (std::is_void_v<decltype(fn())>) {
      runIn(host, fn);
    } else {
      std::optional<decltype(fn())> result;
      runIn(host, [&] { result.emplace(fn()); });
      return std::move(*result);
    }
  }

  // Cuts a host off the LAN (lan0 down) or plugs it in again.
  void setLinkUp(int host, bool up) const;
  // Runs `ip -batch` commands inside the host's namespace; throws with ip's message when
  // one fails.
  void ip(int host, const std::string& commands) const;

 private:
  void removeAll() noexcept;

  std::vector<std::string> names_;
  std::string switch_;
};

}  // namespace halvane::test
