#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/run_context.h"
#include "ssh/handles.h"
#include "tunnel/executor_connector.h"
#include "tunnel/keepalive.h"
#include "tunnel/limits.h"
#include "tunnel/path_monitor.h"
#include "tunnel/proxy_connection.h"
#include "tunnel/roaming.h"
#include "tunnel/transports.h"

namespace halvane {

// Time limits of a session, and the clock that tells a sleep. The product always uses
// these defaults; only tests that need a probe or the end of the port's retries within
// seconds pass shorter times, or a suspend clock that they move themselves.
struct SessionTimings {
  std::chrono::milliseconds keepaliveInterval = kKeepaliveInterval;
  SuspendWatch::ClockFn suspendClock = &timeSuspended;
  std::chrono::milliseconds forwardRetryLimit = kForwardRetryLimit;
};

// The serving part of one tunnel session: the remote forward, the forwarded connections
// with their copying, the keepalive and the stop, all in one poll loop on the thread that
// owns the SSH session (the library's session and channels must never see two threads).
class SessionLoop {
 public:
  SessionLoop(const RunContext& ctx, TunnelClient& client, std::string forwardHost, int forwardPort,
              ExecutorConnector executor, SessionTimings timings = {}, RoamingState* roaming = nullptr);
  ~SessionLoop();
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  // Asks the server to listen on forwardHost:forwardPort and waits for its answer. With
  // retryRefusal, a refusal is asked again every 2 s (for a bounded time) while the
  // session stays up: the server still holds the port for an earlier, dead session of ours
  // and lets it go once it notices.
  Status requestForward(bool retryRefusal = false);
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
  Status requestForwardOnce();
  Status waitBeforeNextRequest(KeepaliveSchedule::Clock::time_point until);
  Status checkKeepalive(KeepaliveSchedule::Clock::time_point now);
  // A probe after a change that the server's kernel took but the server has not answered
  // in time (see kAcknowledgedProbeAnswer).
  bool probeStuckAtServer(KeepaliveSchedule::Clock::time_point now) const;
  KeepaliveSchedule::Clock::time_point stuckCheckAt() const;
  // Takes the kernel's announcements and the suspend clock into account: ends the session
  // when its address left the machine, probes it when its path may have moved.
  Status followNetwork(bool eventsWaiting, KeepaliveSchedule::Clock::time_point now);
  // Ends the session as lost to a change of the network: its path is dead, and the run's next
  // wait may end early.
  Error lostToNetwork(Error why);

  const RunContext& ctx_;
  ssh_session session_;
  int fd_;
  std::string forwardHost_;
  int forwardPort_;
  ExecutorConnector executor_;
  bool executorRefusalLogged_ = false;
  SessionTimings timings_;
  RoamingState* roaming_;
  PathMonitor path_;
  SuspendWatch suspend_;
  SshEventPtr event_;
  KeepaliveSchedule keepalive_;
  std::vector<std::unique_ptr<ProxyConnection>> connections_;
  std::vector<ssh_channel> accepted_;  // accepted during a pump, not yet proxied
  bool forwarded_ = false;
  bool refused_ = false;   // the last forward request was refused by a live server
  bool pathDead_ = false;  // a keepalive went unanswered
  bool closing_ = false;
};

}  // namespace halvane
