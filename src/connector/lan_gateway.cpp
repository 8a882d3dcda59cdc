#include "connector/lan_gateway.h"

#include <utility>

#include "base/format.h"
#include "core/text.h"
#include "gateway/server/gateway_service.h"

namespace halvane {
namespace {

// The API relay forwards to the --api value, so a gateway can serve another service than
// the default one; a trailing "/" would double the one every API path starts with.
std::string gatewayUpstream(std::string api) {
  while (!api.empty() && api.back() == '/') api.pop_back();
  return api;
}

}  // namespace

Result<runtimeConfig> startLANGatewayBeside(const RunContext& run, const std::string& configDir,
                                            const StatusFn& status, runtimeConfig cfg,
                                            const std::string& gatewayCode, const std::string& api,
                                            std::jthread& task, const RefreshFn& refresh) {
  // With the run's stop: a signal during this request ends the run at once, and nothing of
  // the gateway starts.
  auto refreshed = refreshEndpoint(run, configDir, status, std::move(cfg), refresh);
  if (!refreshed) return Error::wrap("连接器授权已失效：", refreshed.error());
  if (run.stopped()) return std::move(refreshed->cfg);
  if (refreshed->unconfirmed)
    logf("手机网关启动前无法刷新服务器入口，继续使用已保存配置：%v", *refreshed->unconfirmed);
  if (isBlank(gatewayCode)) return Error("启用手机网关时必须提供 --gateway-code。");

  task =
      std::jthread([&run, status, code = gatewayCode, cfg = refreshed->cfg, upstream = gatewayUpstream(api)] {
        (void)runLANGateway(run, code, status, cfg, upstream, [&](const Error& e) {
          // The connector's own run goes on without the gateway.
          if (!run.stopped()) status(format("手机内网网关失败：%v", e));
        });
      });
  return std::move(refreshed->cfg);
}

}  // namespace halvane
