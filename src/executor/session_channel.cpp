#include "executor/session_channel.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/text.h"
#include "executor/internal_commands.h"
#include "executor/limits.h"

namespace halvane {
namespace {

constexpr const char* kShell = "/bin/sh";
constexpr const char* kShellFlags = "-lc";  // a login shell: the user's profile is read

}  // namespace

SessionChannel::SessionChannel(ssh_session session, SshChannelPtr channel)
    : session_(session), channel_(std::move(channel)) {
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  callbacks_.channel_data_function = &SessionChannel::onData;
  callbacks_.channel_eof_function = &SessionChannel::onEof;
  callbacks_.channel_close_function = &SessionChannel::onClose;
  // The form with the length: the command is an SSH string, and the C-string form would
  // hand over only what comes before a NUL byte ("halvane-internal-ping\0x" as the probe).
  callbacks_.channel_exec_request_len_function = &SessionChannel::onExec;
  // Requests without a callback here (pty, shell, env, subsystem, signal, ...) get
  // libssh's default failure reply and change nothing.
  ssh_set_channel_callbacks(channel_.get(), &callbacks_);
}

SessionChannel::~SessionChannel() {
  // libssh keeps a freed channel until the peer's close arrives and would still call
  // these callbacks with a dangling pointer.
  ssh_remove_channel_callbacks(channel_.get(), &callbacks_);
}

int SessionChannel::onData(ssh_session, ssh_channel, void*, uint32_t len, int isStderr, void* self) {
  // Extended data from a client has no meaning for a command: dropped, so it cannot
  // hold the window shut.
  if (isStderr) return static_cast<int>(len);
  // Nothing is consumed here: the data stays in libssh until the child's pipe can
  // take it, and libssh re-opens the window only as that buffer drains. len is all
  // that libssh holds now, not only the new packet.
  static_cast<SessionChannel*>(self)->buffered_ = len;
  return 0;
}

void SessionChannel::onEof(ssh_session, ssh_channel, void* self) {
  static_cast<SessionChannel*>(self)->peerEof_ = true;
}

void SessionChannel::onClose(ssh_session, ssh_channel, void* self) {
  static_cast<SessionChannel*>(self)->peerClosed_ = true;
}

int SessionChannel::onExec(ssh_session, ssh_channel, const char* command, size_t length, void* self) {
  auto* ch = static_cast<SessionChannel*>(self);
  // Only the first exec is served; later ones are refused and change nothing.
  if (ch->phase_ != Phase::kAwaitingExec || ch->command_ || ch->refuseAndClose_) return 1;
  // Whole, NUL bytes included: such a command matches no internal command and fails to
  // start (the process layer refuses it), instead of running the part before the NUL.
  std::string_view text = command ? std::string_view(command, length) : std::string_view();
  if (isBlank(text)) {
    ch->refuseAndClose_ = true;  // failure reply now, then the channel closes
    return 1;
  }
  ch->command_ = std::string(text);  // run untrimmed, as received
  return 0;                          // libssh sends the success reply; the command starts on the next pass
}

void SessionChannel::runCommand() {
  phase_ = Phase::kRunning;
  if (auto reply = internalCommand(*command_)) {
    out_.buf.assign(reply->output);
    fixedStatus_ = reply->status;
    exited_ = true;
    return;
  }
  auto child = spawnProcess({kShell, kShellFlags, *command_});
  if (!child) {
    outcome_.startError = child.error();
    exited_ = true;
    return;
  }
  child_ = std::move(*child);
  stdin_ = std::move(child_.stdinPipe);
  out_.fd = std::move(child_.stdoutPipe);
  err_.fd = std::move(child_.stderrPipe);
}

bool SessionChannel::advance() {
  if (phase_ == Phase::kDone) return false;
  if (peerClosed_ || !ssh_channel_is_open(channel_.get())) {
    abandon();
    return false;
  }
  if (phase_ == Phase::kAwaitingExec) {
    if (refuseAndClose_) {
      ssh_channel_close(channel_.get());
      phase_ = Phase::kDone;
      return false;
    }
    if (!command_) return false;
    runCommand();
  }

  bool more = false;
  for (int chunks = 0;;) {
    bool progress = pumpInput();
    progress |= pumpOutput(out_);
    progress |= pumpOutput(err_);
    if (!progress) break;
    if (++chunks >= kExecutorChunksPerPass) {
      more = true;
      break;
    }
  }

  if (!exited_ && !exitSlot_.idle) {
    if (auto e = child_.tryWait()) {
      outcome_.exit = *e;
      exited_ = true;
    }
  }
  // Complete when the process has ended and its output has been copied to the end.
  // The peer's input is not waited for: a client that keeps stdin open after the
  // command is done would otherwise never see its status.
  if (phase_ == Phase::kRunning && exited_ && !out_.fd && !err_.fd && out_.buf.empty() && err_.buf.empty()) {
    closeStdin();
    ExitReport report = fixedStatus_ ? ExitReport{*fixedStatus_, {}} : exitReportFor(outcome_);
    status_ = report.status;
    if (!report.stderrText.empty()) {
      err_.buf.assign(report.stderrText);
      more = true;
    }
    phase_ = Phase::kDraining;
  }
  if (phase_ == Phase::kDraining) {
    pumpOutput(err_);
    if (err_.buf.empty()) finish();
  }
  return more;
}

bool SessionChannel::pumpInput() {
  if (!stdin_) return false;
  if (in_.empty()) {
    if (buffered_ == 0) {
      if (!peerEof_) return false;
      closeStdin();  // everything before the peer's EOF has reached the pipe
      return true;
    }
    // Never more than libssh holds: a read of an empty buffer would make libssh
    // process packets in the middle of this pass.
    uint32_t want = std::min<uint32_t>(buffered_, kExecutorChunkBytes);
    int n = ssh_channel_read_nonblocking(channel_.get(), in_.space(), want, 0);
    if (n <= 0) {
      buffered_ = 0;
      if (n == SSH_ERROR) noteCopyError(Error("read channel: " + sshErrorText(session_)));
      if (n != 0) closeStdin();
      return n != 0;
    }
    buffered_ -= std::min<uint32_t>(buffered_, static_cast<uint32_t>(n));
    in_.filled(static_cast<std::size_t>(n));
  }
  if (stdinSlot_.idle) return false;  // the pipe was full when polled
  ssize_t w = ::write(stdin_.get(), in_.data(), in_.size());
  if (w > 0) {
    in_.consume(static_cast<std::size_t>(w));
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    stdinSlot_.idle = true;
    return false;
  }
  if (errno == EINTR) return true;
  // EPIPE: the command stopped reading its input; that is its choice, not a failure.
  if (errno != EPIPE) noteCopyError(Error::system("write command input", errno));
  closeStdin();
  return true;
}

bool SessionChannel::pumpOutput(OutStream& s) {
  uint32_t window = ssh_channel_window_size(channel_.get());
  if (!s.buf.empty()) {
    if (window == 0) return false;
    uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(s.buf.size(), window));
    int w = s.isStderr ? ssh_channel_write_stderr(channel_.get(), s.buf.data(), n)
                       : ssh_channel_write(channel_.get(), s.buf.data(), n);
    if (w < 0) {
      // The channel is gone; closing our end lets the command see EPIPE instead of
      // blocking on a pipe nobody drains.
      noteCopyError(Error("write channel: " + sshErrorText(session_)));
      s.buf.clear();
      s.fd.reset();
      return true;
    }
    if (w == 0) return false;  // key re-exchange in progress; resumes with the session
    s.buf.consume(static_cast<std::size_t>(w));
    return true;
  }
  if (!s.fd || window == 0 || s.slot.idle) return false;
  ssize_t r = ::read(s.fd.get(), s.buf.space(), kExecutorChunkBytes);
  if (r > 0) {
    s.buf.filled(static_cast<std::size_t>(r));
    return true;
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    s.slot.idle = true;
    return false;
  }
  if (r < 0 && errno == EINTR) return true;
  if (r < 0) noteCopyError(Error::system(s.isStderr ? "read command stderr" : "read command output", errno));
  s.fd.reset();
  return true;
}

void SessionChannel::wantedFds(std::vector<pollfd>& fds) {
  // Unknown until this poll says otherwise (a failed poll leaves every one to be tried).
  for (PollSlot* slot : {&stdinSlot_, &exitSlot_, &out_.slot, &err_.slot}) *slot = PollSlot{};
  if (phase_ != Phase::kRunning) return;
  if (stdin_ && !in_.empty()) stdinSlot_.add(fds, stdin_.get(), POLLOUT);
  bool window = ssh_channel_window_size(channel_.get()) > 0;
  for (OutStream* s : {&out_, &err_}) {
    if (s->fd && s->buf.empty() && window) s->slot.add(fds, s->fd.get(), POLLIN);
  }
  if (!exited_ && child_.exitFd() >= 0) exitSlot_.add(fds, child_.exitFd(), POLLIN);
}

void SessionChannel::noteEvents(const std::vector<pollfd>& fds) {
  // Without this, every pass of a busy connection would pay a failed read of each
  // idle pipe and a wait call for a child that still runs: several system calls per
  // SSH packet, most of the executor's cost in a bulk transfer.
  for (PollSlot* slot : {&stdinSlot_, &exitSlot_, &out_.slot, &err_.slot}) slot->note(fds);
}

void SessionChannel::noteCopyError(Error e) {
  if (!outcome_.copyError) outcome_.copyError = std::move(e);
}

void SessionChannel::closeStdin() {
  stdin_.reset();
  in_.clear();
}

void SessionChannel::finish() {
  // A failure to send means the peer has gone; the channel is closed either way.
  ssh_channel_request_send_exit_status(channel_.get(), static_cast<int>(status_));
  ssh_channel_send_eof(channel_.get());
  ssh_channel_close(channel_.get());
  phase_ = Phase::kDone;
}

void SessionChannel::abandon() {
  // The command is not signalled: it sees EOF on its input and EPIPE on its output
  // and ends on its own; the reaper collects it.
  closeStdin();
  out_.fd.reset();
  err_.fd.reset();
  out_.buf.clear();
  err_.buf.clear();
  child_ = ChildProcess();
  phase_ = Phase::kDone;
}

}  // namespace halvane
