#include "tunnel/session.h"

#include "base/format.h"
#include "tunnel/host_key.h"
#include "tunnel/limits.h"
#include "tunnel/session_loop.h"
#include "tunnel/transports.h"

namespace halvane {

Error runTunnel(const RunContext& ctx, const ExecutorConnector& executor, const StatusFn& status,
                const runtimeConfig& cfg) {
  return runTunnel(ctx, executor, status, cfg, nullptr);
}

Error runTunnel(const RunContext& ctx, const ExecutorConnector& executor, const StatusFn& status,
                const runtimeConfig& cfg, RoamingState* roaming) {
  const tunnelConfig& t = cfg.State.Tunnel;
  auto pinned = pinnedHostKey(t.HostPublicKey);
  if (!pinned) return Error::wrap("服务器主机密钥无效：", pinned.error());

  sshClientSettings settings{
      .user = t.Username,
      .signer = cfg.TunnelSigner,
      .checkHostKey = pinned->check,
      .hostKeyAlgorithms = hostKeyAlgorithmsFor(pinned->typeName),
  };
  auto client = dialTunnelSSH(ctx, settings, cfg);
  if (!client) return client.error();

  std::string remote = format("%s:%d", kRemoteForwardHost, t.RemotePort);
  // A port outside the range would be read by the server as "any port" (0) or cut to 16
  // bits; neither is the device's port.
  if (t.RemotePort <= 0 || t.RemotePort > 65535) {
    return Error::wrap(format("无法建立反向端口 %s：", remote), Error("端口无效"));
  }
  SessionLoop loop(ctx, *client, kRemoteForwardHost, static_cast<int>(t.RemotePort), executor, {}, roaming);
  if (auto st = loop.requestForward(roaming != nullptr && roaming->forwardHeld); !st) {
    if (ctx.stopped()) return ctx.error();
    return Error::wrap(format("无法建立反向端口 %s：", remote), st.error());
  }

  if (roaming) roaming->forwardHeld = true;
  if (status) status(format("连接成功：%s（保持本程序运行）", cfg.State.DeviceName));
  logf("连接成功，反向入口 %s", remote);

  Error ended = loop.serve();
  loop.close();
  if (ctx.stopped()) return ctx.error();
  return ended;
}

}  // namespace halvane
