#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <sys/syscall.h>
#else
#include <sys/event.h>
#endif

#include "platform/sockets.h"

extern char** environ;

namespace halvane {
namespace {

// Without a pidfd (an old kernel) the reaper falls back to asking again this often.
constexpr int kReaperFallbackPollMs = 1000;

// A blocking pipe's ends, close-on-exec, never on 0-2: dup2 onto the same number would leave
// FD_CLOEXEC set and the child would start without that stream.
Status makeChildPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  FdPair pipe = makePipe(PipeMode::kBlocking);
  if (!pipe.first) return Error::system("pipe", errno);
  UniqueFd ends[2] = {std::move(pipe.first), std::move(pipe.second)};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Error::system("fcntl", errno);
    end.reset(moved);
  }
  readEnd = std::move(ends[0]);
  writeEnd = std::move(ends[1]);
  return {};
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A descriptor that becomes readable when pid ends.
Result<UniqueFd> openExitFd(pid_t pid) {
#ifdef __linux__
  UniqueFd fd = openPidFd(pid);
  if (!fd) return Error::system("pidfd_open", errno);
  return fd;
#else
  UniqueFd kq(::kqueue());  // kqueues are not inherited by children
  if (!kq) return Error::system("kqueue", errno);
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(kq.get(), &change, 1, nullptr, 0, nullptr) == 0) return kq;
  if (errno != ESRCH) return Error::system("kevent", errno);
  // Already gone: a pipe whose writer is closed reads as end-of-file for good.
  UniqueFd r, w;
  if (auto st = makeChildPipe(r, w); !st) return st.error();
  return r;
#endif
}

// Waits for children whose owner went away. It never signals them: a command outlives
// its channel if it wants to, and is reaped when it ends.
class Reaper {
 public:
  Reaper() {
    FdPair wake = makePipe();
    wakeRead_ = std::move(wake.first);
    wakeWrite_ = std::move(wake.second);
    thread_ = std::thread([this] { loop(); });
  }
  ~Reaper() {
    stopping_ = true;
    wake();
    thread_.join();
  }

  void adopt(pid_t pid, UniqueFd exitFd) {
    {
      std::lock_guard lock(mu_);
      children_.push_back({pid, std::move(exitFd)});
    }
    wake();
  }

  size_t pending() {
    std::lock_guard lock(mu_);
    return children_.size();
  }

 private:
  struct Child {
    pid_t pid;
    UniqueFd exitFd;
  };

  void wake() {
    char one = 1;
    [[maybe_unused]] auto n = ::write(wakeWrite_.get(), &one, 1);
  }

  void loop() {
    std::vector<pollfd> fds;
    while (!stopping_) {
      // Without its wake-up pipe (made while the process was out of descriptors) nothing
      // would ever end this thread's wait: children adopted later would stay zombies and
      // the process would hang at exit, joining it. It then looks again every so often.
      bool fallback = !wakeRead_;
      fds.assign(1, pollfd{wakeRead_.get(), POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        for (auto it = children_.begin(); it != children_.end();) {
          int st;
          pid_t r = ::waitpid(it->pid, &st, WNOHANG);
          if (r == it->pid || (r < 0 && errno == ECHILD)) {
            it = children_.erase(it);
            continue;
          }
          if (it->exitFd) {
            fds.push_back(pollfd{it->exitFd.get(), POLLIN, 0});
          } else {
            fallback = true;
          }
          ++it;
        }
      }
      ::poll(fds.data(), fds.size(), fallback ? kReaperFallbackPollMs : -1);
      char buf[64];
      while (::read(wakeRead_.get(), buf, sizeof buf) > 0) {
      }
    }
  }

  std::mutex mu_;
  std::vector<Child> children_;
  UniqueFd wakeRead_, wakeWrite_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

struct SpawnFileActions {
  posix_spawn_file_actions_t fa;
  SpawnFileActions() { ::posix_spawn_file_actions_init(&fa); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { ::posix_spawnattr_init(&attr); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr); }
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : stdinPipe(std::move(other.stdinPipe)),
      stdoutPipe(std::move(other.stdoutPipe)),
      stderrPipe(std::move(other.stderrPipe)),
      pid_(std::exchange(other.pid_, -1)),
      exitFd_(std::move(other.exitFd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    handOver();
    stdinPipe = std::move(other.stdinPipe);
    stdoutPipe = std::move(other.stdoutPipe);
    stderrPipe = std::move(other.stderrPipe);
    pid_ = std::exchange(other.pid_, -1);
    exitFd_ = std::move(other.exitFd_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  handOver();
}

void ChildProcess::handOver() noexcept {
  if (pid_ <= 0) return;
  reaper().adopt(pid_, std::move(exitFd_));
  pid_ = -1;
}

std::optional<ProcessExit> ChildProcess::tryWait() {
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  ProcessExit out;
  if (r == pid_) {
    out.known = WIFEXITED(st) || WIFSIGNALED(st);
    out.exited = WIFEXITED(st);
    out.code = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  }
  // r < 0 (ECHILD): another part of the process reaped it; the outcome is lost.
  pid_ = -1;
  exitFd_.reset();
  return out;
}

Result<ChildProcess> spawnProcess(const std::vector<std::string>& argv) {
  return spawnProcess(argv, SpawnOptions{});
}

Result<ChildProcess> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return Error("spawn: empty command");
  // exec takes C strings: an argument holding a NUL byte would run as a shorter one
  // ("echo hi\0; rm x" as "echo hi"), so such a command is not started at all.
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return Error("the command contains a NUL byte");
  }
  UniqueFd inR, inW, outR, outW, errR, errW;
  if (options.pipes) {
    for (auto [r, w] : {std::pair{&inR, &inW}, std::pair{&outR, &outW}, std::pair{&errR, &errW}}) {
      if (auto st = makeChildPipe(*r, *w); !st) return st.error();
    }
  }

  SpawnFileActions actions;
  if (options.pipes) {
    ::posix_spawn_file_actions_adddup2(&actions.fa, inR.get(), 0);
    ::posix_spawn_file_actions_adddup2(&actions.fa, outW.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions.fa, errW.get(), 2);
  } else {
    ::posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Close-on-exec covers our own descriptors; this also covers any a library opened
  // without it, so the command sees exactly its three streams.
  ::posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
#endif

  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr.attr, &none);
  ::posix_spawnattr_setsigdefault(&attr.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&attr.attr, flags);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions.fa, &attr.attr, args.data(), environ);
  if (rc != 0) return Error::system("start " + argv[0], rc);

  // The child holds its own copies now. Giving ours back first leaves the exit descriptor
  // three free slots in a process that is short of descriptors: the command already runs,
  // and failing here would report it as one that could not be started while it goes on.
  inR.reset();
  outW.reset();
  errW.reset();
  ChildProcess child;
  child.pid_ = pid;
  // Without one (another thread took the slots meanwhile), the owner asks for the end by
  // polling instead (exitFd() < 0).
  if (auto exitFd = openExitFd(pid)) child.exitFd_ = std::move(*exitFd);
  if (options.pipes) {
    setNonBlocking(inW.get());
    setNonBlocking(outR.get());
    setNonBlocking(errR.get());
    child.stdinPipe = std::move(inW);
    child.stdoutPipe = std::move(outR);
    child.stderrPipe = std::move(errR);
  }
  return child;
}

ProcessExit waitForExit(ChildProcess& child) {
  while (!child.reaped()) {
    pollfd fd{child.exitFd(), POLLIN, 0};
    // Without an exit descriptor (never on a supported system) the loop asks once a second.
    ::poll(&fd, fd.fd >= 0 ? 1 : 0, fd.fd >= 0 ? -1 : kReaperFallbackPollMs);
    if (auto exit = child.tryWait()) return *exit;
  }
  return {};
}

size_t reaperPendingCount() {
  return reaper().pending();
}

#ifdef __linux__
// Through syscall(): the C library's wrapper is missing from older releases (and lacks C
// linkage in Debian 12's header), while the kernel answers ENOSYS itself when too old.
UniqueFd openPidFd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}
#endif

}  // namespace halvane
