#pragma once

#include "base/error.h"
#include "platform/fd.h"

namespace halvane {

// A descriptor that poll() reports readable once signal() has been called, and from then
// on for good: it is never drained, so any number of loops can watch the same one.
// eventfd on Linux, a pipe elsewhere.
class WakeFd {
 public:
  // Fails when the process or the system is out of descriptors; the caller reports that in
  // its own words, since without the descriptor nothing it starts could be cancelled.
  static Result<WakeFd> create();
  WakeFd(WakeFd&&) noexcept = default;
  WakeFd& operator=(WakeFd&&) noexcept = default;

  void signal() noexcept;
  int fd() const noexcept { return read_.get(); }

 private:
  WakeFd() = default;

  UniqueFd read_;
  UniqueFd write_;  // the same descriptor as read_ for an eventfd (not owned twice)
};

}  // namespace halvane
