#include "gateway/server/gateway_service.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format.h"
#include "gateway/protocol/code.h"
#include "gateway/protocol/constants.h"
#include "gateway/server/api_relay.h"
#include "gateway/server/discovery_responder.h"
#include "gateway/server/server_limits.h"
#include "gateway/server/tunnel_relay.h"
#include "platform/wake_fd.h"

namespace halvane {
namespace {

constexpr const char* kWeakCodeWarning =
    "警告：网关配对码太短，同一局域网中的人录下一次发现请求后即可离线猜出它，并冒充网关。"
    "请改用至少 10 位随机字母和数字组成的配对码（可用连字符分组，例如 4 位一组），"
    "不要用生日、电话号码或单词。";

}  // namespace

Status runLANGateway(const RunContext& ctx, const std::string& code, const StatusFn& status,
                     const runtimeConfig& cfg, const std::string& upstreamBase,
                     const std::function<void(const Error&)>& failed) {
  const std::string normalized = gateway::normalizeGatewayCode(code);
  if (normalized.size() < gateway::kMinCodeBytes) {
    Error e("局域网网关配对码至少需要 6 位");
    failed(e);
    return e;
  }
  // The code is all that guards the gateway, and a short one falls to an offline search.
  // It still starts: the user may have no other code at hand.
  if (status && gateway::codeStrengthBits(normalized) < kStrongCodeBits) status(kWeakCodeWarning);
  // The services never see later changes of the caller's configuration.
  const runtimeConfig own = cfg;

  // The first service to end posts here; the others keep serving until the run ends.
  std::mutex mutex;
  std::optional<Error> first;
  auto endedFd = WakeFd::create();
  if (!endedFd) {
    Error e = Error::wrap("网关服务启动失败：", endedFd.error());
    failed(e);
    return e;
  }
  WakeFd& ended = *endedFd;
  auto post = [&](Status st) {
    std::lock_guard lock(mutex);
    if (!first) {
      first = st ? ctx.error() : st.error();
      ended.signal();
    }
  };

  std::vector<std::jthread> services;
  // A service whose thread the system refuses counts as one that failed at its start: the
  // others serve on, and the failure is reported like theirs.
  auto start = [&](auto run) {
    try {
      services.emplace_back(run);
    } catch (const std::system_error& e) {
      post(Error::system("网关服务线程无法启动", e.code().value()));
    }
  };
  start([&] { post(gateway::runGatewayDiscovery(ctx, normalized, own)); });
  start([&] { post(runGatewayAPI(ctx, normalized, own, upstreamBase)); });
  start([&] { post(runGatewayTunnel(ctx, normalized, own)); });
  if (status)
    status(format("手机内网网关已开启：API %d / 隧道 %d", gateway::kDefaultAPIPort,
                  gateway::kDefaultTunnelPort));

  ctx.wait(ended.fd(), POLLIN, kNoDeadline);
  std::optional<Error> result;
  {
    std::lock_guard lock(mutex);
    if (first && !ctx.stopped()) result = *first;
  }
  if (result) failed(*result);

  // The remaining services end with the run; the threads are joined here.
  while (ctx.wait({}, kNoDeadline) != WaitResult::kStopped) {
  }
  services.clear();
  if (result) return *result;
  return ctx.error();
}

}  // namespace halvane
