// Another process as Linux shows it in /proc.
#ifdef __linux__

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "autostart/constants.h"
#include "autostart/process_identity.h"
#include "core/files.h"
#include "platform/fd.h"
#include "platform/os.h"
#include "platform/process.h"

namespace halvane {
namespace {

// Through syscall(), as platform's openPidFd: no usable C library wrapper in Debian 12.
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The file behind an exe link: the link resolves to the file itself even after it was
// renamed, deleted or replaced on the disk.
std::optional<FileIdentity> fileBehind(const std::string& exeLink) {
  struct stat st {};
  if (::stat(exeLink.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace

std::optional<FileIdentity> ownExecutableFile() {
  return fileBehind("/proc/self/exe");
}

Result<ProcessView> inspectProcess(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  ProcessView view;
  // Another user's process, a kernel thread and a zombie have no readable exe link: none of
  // them is our background connector.
  auto exe = readLink(base + "/exe");
  if (!exe) return exe.error();
  view.executable = *exe;
  view.executableFile = fileBehind(base + "/exe");
  auto cmdline = readFile(base + "/cmdline", kMaxCmdlineBytes);
  if (!cmdline) return cmdline.error();
  // NUL-terminated words, one per argument.
  for (size_t start = 0; start < cmdline->size();) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    view.arguments.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  if (auto cwd = readLink(base + "/cwd")) view.workingDir = *cwd;
  return view;
}

bool signalCheckedProcess(pid_t pid, int sig, const std::function<bool(const ProcessView&)>& check) {
  UniqueFd pidfd = openPidFd(pid);
  if (!pidfd && errno != ENOSYS) return false;  // ESRCH: nothing to stop
  auto view = inspectProcess(pid);
  if (!view || !check(*view)) return false;
  // Kernels before 5.3 have no pidfd; the window between check and kill is then a few
  // system calls long.
  if (!pidfd) return ::kill(pid, sig) == 0;
  return pidfdSendSignal(pidfd.get(), sig) == 0;
}

}  // namespace halvane

#endif  // __linux__
