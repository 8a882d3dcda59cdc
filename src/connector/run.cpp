#include "connector/run.h"

#include <utility>

#include "autostart/autostart.h"
#include "base/format.h"
#include "executor/local_ssh.h"

namespace halvane {

Status runConnector(const RunContext& ctx, const std::string& configDir, StatusFn status, runtimeConfig cfg,
                    const ConnectorParts& parts) {
  if (!status) status = [](const std::string&) {};

  auto refreshed = refreshEndpoint(ctx, configDir, status, std::move(cfg), parts.refresh);
  // A stop during the refresh ends the run here: nothing is started only to be stopped,
  // and the abandoned request is not reported as a failure of the service.
  if (ctx.stopped()) return {};
  if (!refreshed) return refreshed.error();
  cfg = std::move(refreshed->cfg);
  if (refreshed->unconfirmed) {
    logBesideStatus("暂时无法刷新服务器连接入口，继续使用已保存配置：%v", *refreshed->unconfirmed);
    status("暂时无法确认最新服务器入口，正在使用已保存配置重连……");
  }

  auto executor = parts.startExecutor(ctx, cfg);
  if (!executor) return Error::wrap("本地安全执行端启动失败：", executor.error());

  status(format("设备“%s”已配对，正在连接 Halvane……", cfg.State.DeviceName));
  if (!cfg.State.WorkspacePath.empty()) status(format("远程工作区：%s", cfg.State.WorkspacePath));
  if (cfg.Persistent) {
    // Installed again at every persistent run, so a moved or updated executable is the
    // one that starts at the next login.
    if (auto st = parts.installAutostart(configDir); !st) {
      logBesideStatus("设置开机自连失败：%v", st.error());
      status(format("开机自连设置失败：%v", st.error()));
    } else {
      status("持久连接已启用；以后登录系统时会自动连接。");
    }
  } else {
    status("这是临时连接；关闭本程序即断开。");
  }

  // The device may have been removed at the service while the run goes on: only the
  // service's own refusal ends the run; any other answer keeps it retrying.
  CredentialsRefusedFn recheck = [&](const runtimeConfig& current) -> Result<runtimeConfig> {
    auto again = refreshEndpoint(ctx, configDir, status, current, parts.refresh);
    if (!again) return again.error();
    if (again->unconfirmed)
      logf("隧道拒绝了本设备的凭据，暂时无法向服务器确认设备是否仍有效：%v", *again->unconfirmed);
    return std::move(again->cfg);
  };
  Status ended = parts.tunnelLoop(ctx, executor->connect, status, cfg, recheck);
  executor->keeper.reset();  // ends the executor
  return ended;
}

Status runConnector(const RunContext& ctx, const std::string& configDir, StatusFn status, runtimeConfig cfg) {
  ConnectorParts parts{
      .refresh = &refreshWithService,
      .startExecutor = [](const RunContext& c, const runtimeConfig& rc) -> Result<RunningExecutor> {
        auto server = startLocalSSH(c, rc.HostSigner, rc.AccessKey, rc.State.Username);
        if (!server) return server.error();
        std::shared_ptr<LocalSshServer> kept(std::move(*server));
        // The tunnel's only way into the executor: a socket pair per forwarded connection.
        ExecutorConnector connect = [weak = std::weak_ptr<LocalSshServer>(kept)]() -> Result<UniqueFd> {
          if (auto s = weak.lock()) return s->openConnection();
          return Error("executor ended");
        };
        return RunningExecutor{std::move(connect), std::move(kept)};
      },
      .installAutostart = &installAutostart,
      .tunnelLoop =
          [](const RunContext& c, const ExecutorConnector& executor, const StatusFn& st,
             const runtimeConfig& rc,
             const CredentialsRefusedFn& refused) { return runTunnelLoop(c, executor, st, rc, refused); },
  };
  return runConnector(ctx, configDir, std::move(status), std::move(cfg), parts);
}

}  // namespace halvane
