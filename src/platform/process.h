#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"

namespace halvane {

// How a child ended, as the wait call reports it.
struct ProcessExit {
  // False when the final state could not be had (somebody else reaped the child).
  bool known = false;
  bool exited = false;  // ended through exit(); otherwise by a signal
  int code = 0;         // the exit code, or the signal number
};

// How a child is started beyond its arguments.
struct SpawnOptions {
  // False: the child's standard streams are /dev/null and the ChildProcess has no pipes (a
  // program whose output nobody reads must not block on a full pipe).
  bool pipes = true;
  // The child leads a new session of its own, detached from our controlling terminal, so
  // that it outlives the terminal and its signals.
  bool newSession = false;
};

// A started child with its standard streams as pipes. The parent's ends are
// non-blocking and close-on-exec; nothing but the three pipes reaches the child.
// Destroying a child that has not been reaped hands it to a process-wide reaper,
// which waits for it without ever signalling it: no zombie is left behind, and a
// command whose reader went away still runs to its own end.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  // Readable once the child has ended (a pidfd on Linux, a kqueue on macOS); poll it
  // beside other descriptors, then call tryWait(). -1 when the process had no descriptor
  // left for it: the child runs all the same, and tryWait() has to be asked now and then.
  int exitFd() const noexcept { return exitFd_.get(); }
  // Reaps the child if it has ended; empty while it still runs.
  std::optional<ProcessExit> tryWait();
  bool reaped() const noexcept { return pid_ <= 0; }

  // The parent's ends of the child's standard input, output and error. Taken by the
  // caller, which closes them when it is done (closing stdinPipe gives the child EOF).
  UniqueFd stdinPipe;
  UniqueFd stdoutPipe;
  UniqueFd stderrPipe;

 private:
  friend Result<ChildProcess> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options);
  void handOver() noexcept;

  pid_t pid_ = -1;
  UniqueFd exitFd_;
};

// Starts argv[0] (an absolute path) with argv, the parent's environment and working
// directory, and default signal dispositions and an empty signal mask (the parent may
// ignore SIGPIPE or block signals for its own threads; a shell must not inherit that).
Result<ChildProcess> spawnProcess(const std::vector<std::string>& argv);
Result<ChildProcess> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options);

// Blocks until the child has ended and reaps it (a browser window that the user closes, a
// folder dialog). Nothing interrupts the wait: callers use it only for a child whose end is
// the event they wait for.
ProcessExit waitForExit(ChildProcess& child);

#ifdef __linux__
// A pidfd of pid: close-on-exec, readable once the process has ended, and a handle that never
// reaches another process that reuses the number. Invalid with errno set: ESRCH for no such
// process, ENOSYS on a kernel before 5.3.
UniqueFd openPidFd(pid_t pid);
#endif

// Children currently waited for by the reaper (for tests).
size_t reaperPendingCount();

}  // namespace halvane
