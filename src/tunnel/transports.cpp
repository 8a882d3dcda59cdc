#include "tunnel/transports.h"

#include "base/format.h"
#include "tunnel/https_tunnel.h"
#include "tunnel/limits.h"

namespace halvane {

std::vector<tunnelAttempt> tunnelAttempts(const RunContext& ctx, const runtimeConfig& cfg) {
  std::vector<tunnelAttempt> attempts;
  if (cfg.State.Relay) {
    // A device paired through a gateway has no other way out: the direct and WebSocket
    // ways would only fail slowly on such a network, so they are not tried.
    attempts.push_back(
        {kGatewayAttemptName, [&ctx, relay = *cfg.State.Relay] { return dialGatewayTunnel(ctx, relay); }});
    return attempts;
  }
  const tunnelConfig& t = cfg.State.Tunnel;
  attempts.push_back(
      {kDirectAttemptName, [&ctx, host = t.Host, port = t.Port] { return dialDirect(ctx, host, port); }});
  attempts.push_back({kHTTPSAttemptName, [&ctx, cfg] { return dialHTTPSConnectorTunnel(ctx, cfg); }});
  return attempts;
}

std::error_code credentialsRefusedCode() {
  return std::make_error_code(std::errc::permission_denied);
}

bool isCredentialsRefused(const Error& e) {
  return e.is(std::errc::permission_denied);
}

Result<TunnelClient> dialTunnelSSHVia(const std::vector<tunnelAttempt>& attempts,
                                      const sshHandshakeFn& handshake) {
  std::string lines;
  bool refused = false;
  auto add = [&lines](const std::string& line) {
    if (!lines.empty()) lines += "；";
    lines += line;
  };
  // The run's stop is not checked between ways: each dial fails at once after it, so the
  // line still says what happened to every way.
  for (const tunnelAttempt& attempt : attempts) {
    auto stream = attempt.dial();
    if (!stream) {
      refused |= isCredentialsRefused(stream.error());
      add(format("%s失败：%v", attempt.name, stream.error()));
      continue;
    }
    auto client = handshake(std::move(*stream));
    if (client) return client;
    refused |= isCredentialsRefused(client.error());
    add(format("%s SSH 握手失败：%v", attempt.name, client.error()));
  }
  return Error(lines, refused ? credentialsRefusedCode() : std::error_code());
}

Result<TunnelClient> dialTunnelSSH(const RunContext& ctx, const sshClientSettings& settings,
                                   const runtimeConfig& cfg) {
  const tunnelConfig& t = cfg.State.Tunnel;
  return dialTunnelSSHVia(tunnelAttempts(ctx, cfg), [&](TunnelStream stream) {
    return sshClientHandshake(ctx, std::move(stream), t.Host, t.Port, settings);
  });
}

}  // namespace halvane
