/*
 * Tracks wrong proofs in a hash table, with a list of the same addresses ordered by last failure.
 * Each entry holds its own list position, so failed() and proven() can move or drop it without a
 * search. failed() sets the refusal deadline that refusedFor() reads, while forgiveness is worked
 * out from the clock whenever a count is needed.
 */
#include "gateway/server/proof_failures.h"

#include <algorithm>

#include "gateway/server/server_limits.h"

namespace halvane {

// At least one slot, so that failed() never evicts from an empty list.
ProofFailures::ProofFailures(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  table_.reserve(capacity_);
}

int ProofFailures::decayed(const Entry& e, Clock::time_point now) {
  if (now <= e.lastFailure) return e.failures;
  auto forgiven = (now - e.lastFailure) / kProofFailureDecay;
  return static_cast<int>(std::max<decltype(forgiven)>(0, e.failures - forgiven));
}

ProofFailures::Clock::duration ProofFailures::refusedFor(std::uint32_t address, Clock::time_point now) const {
  auto it = table_.find(address);
  if (it == table_.end() || now >= it->second.refusedUntil) return Clock::duration::zero();
  return it->second.refusedUntil - now;
}

int ProofFailures::failures(std::uint32_t address, Clock::time_point now) const {
  auto it = table_.find(address);
  return it == table_.end() ? 0 : decayed(it->second, now);
}

void ProofFailures::failed(std::uint32_t address, Clock::time_point now) {
  auto it = table_.find(address);
  if (it == table_.end()) {
    if (table_.size() >= capacity_) {
      table_.erase(order_.front());
      order_.pop_front();
    }
    it = table_.emplace(address, Entry{}).first;
    it->second.order = order_.insert(order_.end(), address);
  } else {
    order_.splice(order_.end(), order_, it->second.order);
  }
  Entry& e = it->second;
  // Decay must be applied before lastFailure moves: 7 failures and 25 quiet minutes give 7 - 2 + 1
  // = 6, a back-off of 2 s.
  e.failures = std::min(decayed(e, now), kProofLockoutFailures) + 1;
  e.lastFailure = now;
  if (e.failures >= kProofLockoutFailures) {
    e.refusedUntil = now + kProofLockoutTime;
  } else if (e.failures >= kFreeProofFailures) {
    // 1 s after the fifth failure, doubling with each one after it.
    int doublings = std::min(e.failures - kFreeProofFailures, 16);
    // The eleventh failure would give 64 s and is cut to 60.
    auto backoff = std::min<Clock::duration>(kProofBackoffFirst * (1 << doublings), kProofBackoffLongest);
    e.refusedUntil = now + backoff;
  }
}

void ProofFailures::proven(std::uint32_t address) {
  auto it = table_.find(address);
  if (it == table_.end()) return;
  // The list node goes first, as its iterator lives in the entry.
  order_.erase(it->second.order);
  table_.erase(it);
}

}  // namespace halvane
