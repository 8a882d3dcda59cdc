#include <gtest/gtest.h>

#include <map>

#include "tunnel/https_proxy.h"

namespace halvane {
namespace {

struct NoProxyCase {
  const char* list;
  const char* host;
  std::uint16_t port;
  bool exempt;
};

void PrintTo(const NoProxyCase& c, std::ostream* os) {
  *os << '"' << c.list << "\" " << c.host << ":" << c.port;
}

class NoProxyTest : public testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyTest, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(noProxyExempts(c.list, c.host, c.port), c.exempt) << "list=\"" << c.list << "\" host=" << c.host;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoProxyTest,
    testing::Values(
        NoProxyCase{"", "svc.example", 443, false}, NoProxyCase{"*", "svc.example", 443, true},
        NoProxyCase{"other.test, *", "svc.example", 443, true},
        // A domain matches itself and its subdomains on a label boundary, whatever the case.
        NoProxyCase{"example", "svc.example", 443, true},
        NoProxyCase{"svc.example", "svc.example", 443, true},
        NoProxyCase{".example", "svc.example", 443, true}, NoProxyCase{"*.example", "svc.example", 443, true},
        NoProxyCase{"EXAMPLE.", "Svc.Example.", 443, true},
        NoProxyCase{"c.example", "svc.example", 443, false},
        NoProxyCase{"svc.example", "example", 443, false}, NoProxyCase{".", "svc.example", 443, false},
        // Separators: commas, blanks, both, repeated.
        NoProxyCase{"a.test,,b.test  svc.example", "svc.example", 443, true},
        NoProxyCase{" a.test ,\tsvc.example ", "svc.example", 443, true},
        // Ports narrow an entry to one port.
        NoProxyCase{"svc.example:443", "svc.example", 443, true},
        NoProxyCase{"svc.example:8443", "svc.example", 443, false},
        NoProxyCase{"svc.example:x", "svc.example", 443, false},
        // IP literals: exact, as a network, with a port, IPv6 in and out of brackets.
        NoProxyCase{"127.0.0.1", "127.0.0.1", 443, true}, NoProxyCase{"127.0.0.2", "127.0.0.1", 443, false},
        NoProxyCase{"127.0.0.0/8", "127.9.9.9", 443, true},
        NoProxyCase{"10.0.0.0/8", "127.0.0.1", 443, false},
        NoProxyCase{"127.0.0.1:443", "127.0.0.1", 443, true},
        NoProxyCase{"127.0.0.1:80", "127.0.0.1", 443, false}, NoProxyCase{"::1", "::1", 443, true},
        NoProxyCase{"[::1]", "::1", 443, true}, NoProxyCase{"[::1]:443", "[::1]", 443, true},
        NoProxyCase{"[::1]:80", "::1", 443, false}, NoProxyCase{"2001:db8::/32", "2001:db8::5", 443, true},
        NoProxyCase{"[2001:db8::]/32", "2001:db8::5", 443, true},
        NoProxyCase{"2001:db9::/32", "2001:db8::5", 443, false},
        // Nothing is resolved: a name never matches an address and an address never a name.
        NoProxyCase{"localhost", "127.0.0.1", 443, false}, NoProxyCase{"127.0.0.1", "localhost", 443, false},
        NoProxyCase{"0.0.1", "127.0.0.1", 443, false}));

using Env = std::map<std::string, std::string>;

EnvLookup lookupIn(const Env& env) {
  return [&env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

struct ProxyCase {
  const char* what;
  Env env;
  const char* host;
  // "none", an error text, or host:port [user password]
  std::string expect;
};

void PrintTo(const ProxyCase& c, std::ostream* os) {
  *os << c.what;
}

class ProxyForTest : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForTest, Chooses) {
  const auto& c = GetParam();
  auto proxy = httpsProxyFor(c.host, 443, lookupIn(c.env));
  std::string got;
  if (!proxy) {
    got = "error: " + proxy.error().message();
  } else if (!*proxy) {
    got = "none";
  } else {
    got = (*proxy)->address();
    if ((*proxy)->user) got += " " + *(*proxy)->user + " " + (*proxy)->password;
  }
  EXPECT_EQ(got, c.expect) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyForTest,
    testing::Values(
        ProxyCase{"nothing set", {}, "svc.example", "none"},
        ProxyCase{"only plain-HTTP proxy set",
                  {{"HTTP_PROXY", "http://p:3128"}, {"http_proxy", "http://p:3128"}},
                  "svc.example",
                  "none"},
        ProxyCase{
            "upper case", {{"HTTPS_PROXY", "http://proxy.test:3128"}}, "svc.example", "proxy.test:3128"},
        ProxyCase{
            "lower case", {{"https_proxy", "http://proxy.test:3128"}}, "svc.example", "proxy.test:3128"},
        ProxyCase{"lower case first",
                  {{"HTTPS_PROXY", "http://upper.test:1"}, {"https_proxy", "http://lower.test:2"}},
                  "svc.example",
                  "lower.test:2"},
        ProxyCase{"an empty lower case gives way",
                  {{"HTTPS_PROXY", "http://upper.test:1"}, {"https_proxy", ""}},
                  "svc.example",
                  "upper.test:1"},
        ProxyCase{"ALL_PROXY when no HTTPS proxy is named",
                  {{"ALL_PROXY", "http://all.test:3"}},
                  "svc.example",
                  "all.test:3"},
        ProxyCase{"no scheme, no port", {{"HTTPS_PROXY", "proxy.test"}}, "svc.example", "proxy.test:1080"},
        ProxyCase{"user information decoded",
                  {{"HTTPS_PROXY", "http://al%40ice:s%3Acret@[::1]:8888/"}},
                  "svc.example",
                  "[::1]:8888 al@ice s:cret"},
        ProxyCase{"user without password",
                  {{"HTTPS_PROXY", "http://bob@p.test:1"}},
                  "svc.example",
                  "p.test:1 bob "},
        ProxyCase{"NO_PROXY exempts",
                  {{"HTTPS_PROXY", "http://p.test:1"}, {"NO_PROXY", "example"}},
                  "svc.example",
                  "none"},
        ProxyCase{"no_proxy exempts",
                  {{"HTTPS_PROXY", "http://p.test:1"}, {"no_proxy", "svc.example"}},
                  "svc.example",
                  "none"},
        ProxyCase{
            "no_proxy first, then NO_PROXY",
            {{"HTTPS_PROXY", "http://p.test:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "svc.example"}},
            "svc.example",
            "p.test:1"},
        ProxyCase{"loopback goes through the proxy unless exempted",
                  {{"HTTPS_PROXY", "http://127.0.0.1:3128"}},
                  "127.0.0.1",
                  "127.0.0.1:3128"},
        ProxyCase{"an exempt host never looks at a broken proxy URL",
                  {{"HTTPS_PROXY", "http://bad host"}, {"NO_PROXY", "*"}},
                  "svc.example",
                  "none"},
        ProxyCase{"broken URL, password kept out of the message",
                  {{"HTTPS_PROXY", "http://u:secret@bad host:1"}},
                  "svc.example",
                  "error: invalid proxy URL in HTTPS_PROXY"},
        ProxyCase{"other schemes",
                  {{"HTTPS_PROXY", "socks5://p.test:1080"}},
                  "svc.example",
                  "error: proxy scheme socks5 in HTTPS_PROXY is not supported (only http)"},
        ProxyCase{"the message names the variable read",
                  {{"all_proxy", "socks5://p.test:1080"}},
                  "svc.example",
                  "error: proxy scheme socks5 in all_proxy is not supported (only http)"}));

// Which variable names the proxy, for both ways out (the service's requests and the tunnel's
// WebSocket), in libcurl's order: the scheme's own variable (lower case first; for plain HTTP
// only the lower case), then all_proxy and ALL_PROXY; an empty value counts as unset.
struct ChoiceCase {
  const char* what;
  Env env;
  const char* scheme;
  std::string expect;  // "none" or variable=value
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << c.what;
}

class ProxyChoiceTest : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ProxyChoiceTest, Chooses) {
  const auto& c = GetParam();
  auto got = proxyFromEnvironment(c.scheme, "svc.example", 443, lookupIn(c.env));
  EXPECT_EQ(got ? got->variable + "=" + got->value : "none", c.expect) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyChoiceTest,
    testing::Values(
        ChoiceCase{"nothing", {}, "https", "none"},
        ChoiceCase{"https order",
                   {{"https_proxy", "a"}, {"HTTPS_PROXY", "b"}, {"all_proxy", "c"}, {"ALL_PROXY", "d"}},
                   "https",
                   "https_proxy=a"},
        ChoiceCase{"upper case after lower",
                   {{"HTTPS_PROXY", "b"}, {"all_proxy", "c"}, {"ALL_PROXY", "d"}},
                   "https",
                   "HTTPS_PROXY=b"},
        ChoiceCase{
            "all_proxy before ALL_PROXY", {{"all_proxy", "c"}, {"ALL_PROXY", "d"}}, "https", "all_proxy=c"},
        ChoiceCase{"ALL_PROXY last", {{"ALL_PROXY", "d"}}, "https", "ALL_PROXY=d"},
        ChoiceCase{"empty and blank values count as unset",
                   {{"https_proxy", ""}, {"HTTPS_PROXY", "  "}, {"all_proxy", " c "}},
                   "https",
                   "all_proxy=c"},
        ChoiceCase{"the other scheme's variable is not read", {{"http_proxy", "h"}}, "https", "none"},
        ChoiceCase{
            "plain HTTP reads http_proxy", {{"http_proxy", "h"}, {"all_proxy", "c"}}, "http", "http_proxy=h"},
        ChoiceCase{"never HTTP_PROXY", {{"HTTP_PROXY", "H"}, {"ALL_PROXY", "d"}}, "http", "ALL_PROXY=d"},
        ChoiceCase{
            "no_proxy exempts ALL_PROXY too", {{"ALL_PROXY", "d"}, {"no_proxy", "example"}}, "https", "none"},
        ChoiceCase{"an empty no_proxy gives way to NO_PROXY",
                   {{"ALL_PROXY", "d"}, {"no_proxy", ""}, {"NO_PROXY", "svc.example"}},
                   "https",
                   "none"}));

}  // namespace
}  // namespace halvane
