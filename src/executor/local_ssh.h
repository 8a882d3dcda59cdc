#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/keys.h"
#include "core/run_context.h"
#include "platform/fd.h"

namespace halvane {

class LocalSshServer;

// Starts the executor's SSH server: identification "SSH-2.0-Halvane-Connector",
// hostSigner as its only host key, and public-key authentication that admits exactly
// userName with exactly accessKey. It has no listener: a connection reaches it only
// through the server's own openConnection, which the tunnel calls for each forwarded
// connection, so no other process or account can reach it. When ctx stops, new
// connections are refused and those not yet authenticated are dropped, while commands
// already running complete and report their status.
Result<std::unique_ptr<LocalSshServer>> startLocalSSH(const RunContext& ctx, const SshKey& hostSigner,
                                                      const SshKey& accessKey, const std::string& userName);

// The running server: one thread per connection (kExecutorMaxConnections at most, of which
// kExecutorMaxUnauthenticated at most have not authenticated yet).
class LocalSshServer {
 public:
  // Ends every connection: channels are closed and their commands left to run on their
  // own (pipes closed, never signalled, reaped later). Use waitIdle() first to let running
  // commands report.
  ~LocalSshServer();
  LocalSshServer(const LocalSshServer&) = delete;
  LocalSshServer& operator=(const LocalSshServer&) = delete;

  // A new connection into the server: a socket pair whose one end the server serves on a
  // thread of its own; the other end, close-on-exec and non-blocking, is the caller's. Fails
  // when the server is closed or at its connection cap.
  Result<UniqueFd> openConnection();
  // Serves a connected, non-blocking stream socket the caller made, as openConnection does
  // with its own end. On failure the socket is closed.
  Status serve(UniqueFd socket);

  // Refuses new connections from now on; connections already open go on. Also done when
  // the run stops.
  void close();
  // Waits until no connection is open; false when the deadline came first.
  bool waitIdle(std::chrono::steady_clock::time_point deadline);
  std::size_t connectionCount();

  struct Impl;

 private:
  friend Result<std::unique_ptr<LocalSshServer>> startLocalSSH(const RunContext&, const SshKey&,
                                                               const SshKey&, const std::string&);
  explicit LocalSshServer(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane
