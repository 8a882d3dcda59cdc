#include "platform/open_file_limit.h"

#include <sys/resource.h>

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

namespace halvane {

void raiseOpenFileLimit() noexcept {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t target = lim.rlim_max;
#ifdef __APPLE__
  // macOS reports an unlimited hard limit but refuses a soft one above the per-process
  // maximum of the kernel.
  int perProcess = 0;
  size_t size = sizeof perProcess;
  if (::sysctlbyname("kern.maxfilesperproc", &perProcess, &size, nullptr, 0) == 0 && perProcess > 0 &&
      (target == RLIM_INFINITY || target > static_cast<rlim_t>(perProcess))) {
    target = static_cast<rlim_t>(perProcess);
  }
#endif
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= target) return;
  lim.rlim_cur = target;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace halvane
