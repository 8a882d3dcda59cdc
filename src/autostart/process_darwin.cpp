// Another process as macOS shows it: its program file through libproc, its arguments
// through the KERN_PROCARGS2 sysctl.
#ifdef __APPLE__

#include <libproc.h>
#include <signal.h>
#include <sys/proc_info.h>
#include <sys/stat.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "autostart/process_identity.h"
#include "platform/os.h"

namespace halvane {
namespace {

// Follows symbolic links, so different names for one file give equal identities; nothing when stat
// fails.
std::optional<FileIdentity> fileAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace

std::optional<FileIdentity> ownExecutableFile() {
  auto exe = executablePath();
  return exe ? fileAt(*exe) : std::nullopt;
}

Result<ProcessView> inspectProcess(pid_t pid) {
  ProcessView view;
  char path[PROC_PIDPATHINFO_MAXSIZE];
  // Returns the path's length, zero or less on failure, so the string is built from that count.
  int n = ::proc_pidpath(pid, path, sizeof path);
  if (n <= 0) return Error::system("proc_pidpath", errno);
  view.executable.assign(path, static_cast<size_t>(n));
  view.executableFile = fileAt(view.executable);

  // The kernel's limit on a program's argument area sizes the buffer, so the copy below fits
  // whatever the process was started with.
  int argMax = 0;
  size_t argMaxSize = sizeof argMax;
  int maxMib[2] = {CTL_KERN, KERN_ARGMAX};
  if (::sysctl(maxMib, 2, &argMax, &argMaxSize, nullptr, 0) != 0 || argMax <= 0) {
    return Error::system("sysctl kern.argmax", errno);
  }
  std::vector<char> buf(static_cast<size_t>(argMax));
  size_t size = buf.size();
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0)
    return Error::system("sysctl kern.procargs2", errno);
  // Layout: argc, the executable path, NUL padding, then argc NUL-terminated arguments.
  int argc = 0;
  // sysctl has set size to the bytes it really filled in; the parsing below must stay within that,
  // not within buf.size().
  if (size < sizeof argc) return Error("short process arguments");
  std::memcpy(&argc, buf.data(), sizeof argc);
  size_t p = sizeof argc;
  while (p < size && buf[p] != '\0') ++p;
  while (p < size && buf[p] == '\0') ++p;
  // Stops after argc words because the environment follows them: with argc 2, "x", "--background",
  // "HOME=/u" yields the first two. An empty argument is kept as an empty string.
  for (int i = 0; i < argc && p < size; ++i) {
    size_t start = p;
    while (p < size && buf[p] != '\0') ++p;
    view.arguments.emplace_back(buf.data() + start, p - start);
    ++p;
  }

  proc_vnodepathinfo vpi{};
  // Failure is tolerated: workingDir stays empty, and isBackgroundConnectorOf then matches no
  // relative --config-dir.
  if (::proc_pidinfo(pid, PROC_PIDVNODEPATHINFO, 0, &vpi, sizeof vpi) == static_cast<int>(sizeof vpi)) {
    view.workingDir = vpi.pvi_cdir.vip_path;
  }
  return view;
}

// False means the inspection failed, check declined or kill failed; no signal is sent before check
// has approved.
bool signalCheckedProcess(pid_t pid, int sig, const std::function<bool(const ProcessView&)>& check) {
  auto view = inspectProcess(pid);
  if (!view || !check(*view)) return false;
  return ::kill(pid, sig) == 0;
}

}  // namespace halvane

#endif  // __APPLE__
