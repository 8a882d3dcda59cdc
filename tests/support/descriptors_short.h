#pragma once

// Keeps this process at a low descriptor limit with only `free` numbers left below it, and
// puts everything back at the end of the scope. Only for the plain build (sanitizers.h).

#include <fcntl.h>
#include <sys/resource.h>

#include <cstddef>
#include <vector>

#include "platform/fd.h"

namespace halvane::test {

class DescriptorsShort {
 public:
  explicit DescriptorsShort(std::size_t free) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    struct rlimit low = old_;
    low.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (UniqueFd fd; (fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));)
      fillers_.push_back(std::move(fd));
    fillers_.resize(fillers_.size() >= free ? fillers_.size() - free : 0);
  }
  ~DescriptorsShort() {
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  DescriptorsShort(const DescriptorsShort&) = delete;
  DescriptorsShort& operator=(const DescriptorsShort&) = delete;

 private:
  struct rlimit old_ {};
  std::vector<UniqueFd> fillers_;
};

}  // namespace halvane::test
