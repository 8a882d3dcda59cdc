#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/keys.h"
#include "core/run_context.h"

namespace halvane {

class LocalSshServer;

// Starts the executor's SSH server on 127.0.0.1 with a port the system picks:
// identification "SSH-2.0-Halvane-Connector", hostSigner as its only host key, and
// public-key authentication that admits exactly userName with exactly accessKey.
// When ctx stops, the listener closes (new connections are refused) while commands
// already running complete and report their status. A failure to listen is returned
// unchanged and leaves nothing running.
Result<std::unique_ptr<LocalSshServer>> startLocalSSH(const RunContext& ctx, const SshKey& hostSigner,
                                                      const SshKey& accessKey, const std::string& userName);

// The running server: one accepting thread, one thread per connection.
class LocalSshServer {
 public:
  // Closes the listener and ends every connection: channels are closed and their
  // commands left to run on their own (pipes closed, never signalled, reaped later).
  // Use waitIdle() first to let running commands report.
  ~LocalSshServer();
  LocalSshServer(const LocalSshServer&) = delete;
  LocalSshServer& operator=(const LocalSshServer&) = delete;

  // The listener's address, host:port, which the tunnel dials.
  std::string address() const;
  std::uint16_t port() const noexcept { return port_; }

  // Stops accepting; connections already open go on. Also done when the run stops.
  void close();
  // Waits until no connection is open; false when the deadline came first.
  bool waitIdle(std::chrono::steady_clock::time_point deadline);
  std::size_t connectionCount();

  struct Impl;

 private:
  friend Result<std::unique_ptr<LocalSshServer>> startLocalSSH(const RunContext&, const SshKey&,
                                                               const SshKey&, const std::string&);
  explicit LocalSshServer(std::unique_ptr<Impl> impl, std::uint16_t port);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

}  // namespace halvane
