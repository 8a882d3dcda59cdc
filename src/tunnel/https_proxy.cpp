#include "tunnel/https_proxy.h"

#include "base/format.h"
#include "core/host_port.h"
#include "tunnel/https_constants.h"
#include "tunnel/https_url.h"

namespace halvane {

std::string HTTPProxy::address() const {
  return joinHostPort(host, port);
}

Result<std::optional<HTTPProxy>> httpsProxyFor(std::string_view host, std::uint16_t port,
                                               const EnvLookup& env) {
  auto setting = proxyFromEnvironment("https", host, port, env);
  if (!setting) return std::optional<HTTPProxy>();
  std::string value = std::move(setting->value);

  // A bare "host:port" means an HTTP proxy, as curl reads it.
  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto url = parseURL(value);
  // The proxy URL may hold a password: the messages name the variable, never the value.
  if (!url) return Error("invalid proxy URL in " + setting->variable);
  if (url->scheme != "http")
    return Error(
        format("proxy scheme %s in %s is not supported (only http)", url->scheme, setting->variable));

  HTTPProxy proxy;
  proxy.host = url->host;
  proxy.port = url->port.value_or(kHTTPProxyDefaultPort);
  if (url->userInfo) {
    auto [user, password] = splitUserInfo(*url->userInfo);
    proxy.user = std::move(user);
    proxy.password = std::move(password);
  }
  return std::optional<HTTPProxy>(std::move(proxy));
}

}  // namespace halvane
