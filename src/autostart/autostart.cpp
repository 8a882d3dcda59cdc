#include "autostart/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "autostart/agent_text.h"
#include "autostart/config_dir.h"
#include "autostart/constants.h"
#include "autostart/login_agent.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/runtime_config.h"
#include "platform/fd.h"
#include "platform/file_identity.h"
#include "platform/os.h"

namespace halvane {
namespace {

Status copyBytes(int from, int to, const std::string& src, const std::string& dst) {
  char buf[65536];
  for (;;) {
    auto n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::system("read " + src, errno);
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      auto w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Error::system("write " + dst, errno);
      done += w;
    }
  }
}

}  // namespace

Status copyConnectorExecutable(const std::string& src, const std::string& dst) {
  // Nothing to do when the running program is the copy itself. The file system decides
  // whether two spellings name one file: macOS volumes usually ignore letter case, Linux ones
  // do not, and a Linux run from "<dir>/halvane-connector" that skipped the copy would leave
  // the agent starting a "<dir>/Halvane-Connector" that does not exist.
  if (cleanPath(src) == cleanPath(dst) || sameFile(src, dst)) return {};

  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Error::system("open " + src, errno);

  // The copy is written beside the destination and renamed over it. Writing into the old
  // file instead fails with "text file busy" while the background copy runs on Linux, and on
  // macOS changes the pages of a running signed program, which the kernel kills for it. The
  // rename leaves the running copy its old file and the agent the new one.
  // Our temporary name, which a clear recognises should this process die before the rename.
  auto created = createTempBeside(dst, kExecutableCopyMode);
  if (!created) return created.error();
  UniqueFd out = std::move(created->fd);
  const std::string tmp = std::move(created->path);
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Status(std::move(e));
  };
  if (auto st = copyBytes(in.get(), out.get(), src, dst); !st) return fail(st.error());
  // Owner read, write and execute, whatever the umask: the agent must be able to start it,
  // and nobody else has business with the device's program.
  if (::fchmod(out.get(), kExecutableCopyMode) != 0) return fail(Error::system("chmod " + dst, errno));
  if (::fsync(out.get()) != 0) return fail(Error::system("sync " + dst, errno));
  if (::close(out.release()) != 0) return fail(Error::system("close " + dst, errno));
  if (auto st = renameFile(tmp, dst); !st) return fail(st.error());
  return {};
}

bool isPackagedExecutable(std::string_view executable) {
  return cleanPath(withoutDeletedMark(executable)) == kPackagedExecutablePath;
}

Status installAutostart(const std::string& configDir) {
  auto exe = executablePath();
  if (!exe) return exe.error();
  return installAutostartFor(configDir, *exe);
}

Status installAutostartFor(const std::string& configDir, std::string_view executable) {
  const std::string dir = absoluteConfigDir(configDir);
  const bool packaged = isPackagedExecutable(executable);
  const AgentPlan plan =
      agentPlanFor(dir, isDefaultConfigDir(dir), packaged ? AgentProgram::kPackaged : AgentProgram::kCopy);
  if (packaged) {
    // The agent first: should it fail, the old agent still finds its copy.
    if (auto st = writeLoginAgent(plan); !st) return st;
    if (::unlink(plan.copyPath.c_str()) != 0 && errno != ENOENT)
      return Error::system("remove " + plan.copyPath, errno);
    return removeStaleTemps(plan.copyPath);
  }
  // The agent's copy is replaced by every newer persistent run, while the old copy may still
  // be running: it must still find its own file.
  if (auto st = copyConnectorExecutable(std::string(withoutDeletedMark(executable)), plan.copyPath); !st)
    return st;
  return writeLoginAgent(plan);
}

Status clearLocalConnectorSettings(const std::string& configDir) {
  Status first;
  auto note = [&](Status st) {
    if (first.ok() && !st.ok()) first = std::move(st);
  };
  auto remove = [&](const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) note(Error::system("remove " + path, errno));
  };
  for (const char* name :
       {kStateFile, kTunnelKeyFile, kHostKeyFile, kPidFileName, kRunStatusFileName, kExecutableCopyName}) {
    const std::string path = joinPath(configDir, name);
    remove(path);
    // The leftovers of saves and copies that were killed half-way: the keys and the token
    // may sit in them.
    note(removeStaleTemps(path));
  }
  // Never written through a temporary file: a name like theirs beside them is the user's.
  for (const char* name : {kLogFileName, kOlderLogFileName, kDeviceRemovedFile})
    remove(joinPath(configDir, name));
  const std::string dir = absoluteConfigDir(configDir);
  note(removeLoginAgent(agentPlanFor(dir, isDefaultConfigDir(dir))));
  return first;
}

}  // namespace halvane
