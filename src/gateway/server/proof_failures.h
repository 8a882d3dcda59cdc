#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

namespace halvane {

// Wrong proofs of the gateway code, counted per IPv4 address (host order), with the
// back-off and lockout of server_limits.h. A server asks refused() before it looks at
// anything an address sends, and reports each proof's outcome. Memory is bounded by the
// table's capacity. Not thread-safe: each server uses its own from its one thread.
class ProofFailures {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProofFailures(std::size_t capacity);

  // How long the address is still refused (zero: its proof may be checked now).
  Clock::duration refusedFor(std::uint32_t address, Clock::time_point now = Clock::now()) const;
  bool refused(std::uint32_t address, Clock::time_point now = Clock::now()) const {
    return refusedFor(address, now) > Clock::duration::zero();
  }
  // A proof from the address did not check out.
  void failed(std::uint32_t address, Clock::time_point now = Clock::now());
  // A proof from the address checked out: its failures are forgiven.
  void proven(std::uint32_t address);

  // Failures held against the address now, after what time has forgiven.
  int failures(std::uint32_t address, Clock::time_point now = Clock::now()) const;
  std::size_t size() const { return table_.size(); }

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point lastFailure;
    Clock::time_point refusedUntil;
    std::list<std::uint32_t>::iterator order;
  };
  static int decayed(const Entry& e, Clock::time_point now);

  std::size_t capacity_;
  std::unordered_map<std::uint32_t, Entry> table_;
  std::list<std::uint32_t> order_;  // by last failure, oldest first
};

}  // namespace halvane
