#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/run_context.h"
#include "ssh/handles.h"
#include "tunnel/keepalive.h"
#include "tunnel/limits.h"
#include "tunnel/proxy_connection.h"
#include "tunnel/transports.h"

namespace halvane {

// Time limits of a session. The product always uses these defaults; only tests that
// need a probe within seconds pass a shorter interval.
struct SessionTimings {
  std::chrono::milliseconds keepaliveInterval = kKeepaliveInterval;
};

// The serving part of one tunnel session: the remote forward, the forwarded connections
// with their copying, the keepalive and the stop, all in one poll loop on the thread that
// owns the SSH session (the library's session and channels must never see two threads).
class SessionLoop {
 public:
  SessionLoop(const RunContext& ctx, TunnelClient& client, std::string forwardHost, int forwardPort,
              const std::string& executorAddress, SessionTimings timings = {});
  ~SessionLoop();
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  // Asks the server to listen on forwardHost:forwardPort and waits for its answer.
  Status requestForward();
  // Serves until the session fails, a keepalive goes unanswered or the run stops; returns
  // what ended it.
  Error serve();
  // The closing step; runs once, later calls do nothing. Waits (bounded) for an
  // outstanding keepalive answer, cancels the forward and waits (bounded) for that
  // answer, then ends every forwarded connection.
  void close();

 private:
  static int onMessage(ssh_session, ssh_message msg, void* self);

  // Runs the library on the session's socket: reads and handles packets, writes what it
  // holds. Fails when the session has failed.
  Status pumpSession();
  Status checkKeepalive(KeepaliveSchedule::Clock::time_point now);
  bool sessionAlive() const;
  Error sessionError(const char* fallback) const;

  const RunContext& ctx_;
  ssh_session session_;
  int fd_;
  std::string forwardHost_;
  int forwardPort_;
  Result<ExecutorAddress> executor_;
  SessionTimings timings_;
  SshEventPtr event_;
  KeepaliveSchedule keepalive_;
  std::vector<std::unique_ptr<ProxyConnection>> connections_;
  std::vector<ssh_channel> accepted_;  // accepted during a pump, not yet proxied
  bool forwarded_ = false;
  bool pathDead_ = false;  // a keepalive went unanswered
  bool closing_ = false;
};

}  // namespace halvane
