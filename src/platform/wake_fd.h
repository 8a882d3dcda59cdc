#pragma once

#include "platform/fd.h"

namespace halvane {

// A descriptor that poll() reports readable once signal() has been called, and from then
// on for good: it is never drained, so any number of loops can watch the same one.
// eventfd on Linux, a pipe elsewhere.
class WakeFd {
 public:
  WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  void signal() noexcept;
  int fd() const noexcept { return read_.get(); }

 private:
  UniqueFd read_;
  UniqueFd write_;  // the same descriptor as read_ for an eventfd (not owned twice)
};

}  // namespace halvane
