#include <gtest/gtest.h>

#include "tunnel/https_url.h"

namespace halvane {
namespace {

struct TunnelURLCase {
  const char* api;
  const char* tunnel;  // nullptr: the API URL is refused
};

void PrintTo(const TunnelURLCase& c, std::ostream* os) {
  *os << '"' << c.api << '"';
}

class TunnelURLTest : public testing::TestWithParam<TunnelURLCase> {};

TEST_P(TunnelURLTest, DerivesTheTunnelURL) {
  const auto& c = GetParam();
  auto url = tunnelURLFromAPI(c.api);
  if (c.tunnel == nullptr) {
    ASSERT_FALSE(url.ok()) << url->text();
    EXPECT_EQ(url.error().message(), "Halvane API 地址无效，无法建立 HTTPS 隧道");
  } else {
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->text(), c.tunnel);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TunnelURLTest,
    testing::Values(
        // The default path, with and without its slash, and the scheme http becoming wss.
        TunnelURLCase{"https://svc.example/pellum/api/connectors",
                      "wss://svc.example/pellum/connector-tunnel"},
        TunnelURLCase{"https://svc.example/pellum/api/connectors/",
                      "wss://svc.example/pellum/connector-tunnel"},
        TunnelURLCase{"http://svc.example:8080/pellum/api/connectors",
                      "wss://svc.example:8080/pellum/connector-tunnel"},
        TunnelURLCase{"HTTPS://svc.example/pellum/", "wss://svc.example/pellum/connector-tunnel"},
        TunnelURLCase{"https://svc.example", "wss://svc.example/connector-tunnel"},
        TunnelURLCase{"https://svc.example/", "wss://svc.example/connector-tunnel"},
        TunnelURLCase{"https://svc.example/api/connectors//", "wss://svc.example/connector-tunnel"},
        // Only a final /api/connectors goes; a look-alike stays.
        TunnelURLCase{"https://svc.example/v2/api/connectorsX",
                      "wss://svc.example/v2/api/connectorsX/connector-tunnel"},
        TunnelURLCase{"https://svc.example/api/connectors/api/connectors",
                      "wss://svc.example/api/connectors/connector-tunnel"},
        // Query and fragment are not carried over; user information, host and port are.
        TunnelURLCase{"https://svc.example/pellum/api/connectors?region=eu#x",
                      "wss://svc.example/pellum/connector-tunnel"},
        TunnelURLCase{"https://svc.example?x=/api/connectors", "wss://svc.example/connector-tunnel"},
        TunnelURLCase{"https://u:p%40ss@svc.example:8443/a",
                      "wss://u:p%40ss@svc.example:8443/a/connector-tunnel"},
        TunnelURLCase{"https://[2001:db8::5]:8443/api/connectors",
                      "wss://[2001:db8::5]:8443/connector-tunnel"},
        TunnelURLCase{"  https://svc.example/pellum/api/connectors \n",
                      "wss://svc.example/pellum/connector-tunnel"},
        // Unusable: no scheme, another scheme, no host, a bad port, a blank in the host.
        TunnelURLCase{"svc.example/pellum/api/connectors", nullptr},
        TunnelURLCase{"ftp://svc.example/", nullptr}, TunnelURLCase{"wss://svc.example/", nullptr},
        TunnelURLCase{"https:///pellum", nullptr}, TunnelURLCase{"https://:443/pellum", nullptr},
        TunnelURLCase{"https://svc.example:99999/", nullptr},
        TunnelURLCase{"https://svc.example:44x/", nullptr}, TunnelURLCase{"https://svc.example:0/", nullptr},
        TunnelURLCase{"https://svc.example:+443/", nullptr}, TunnelURLCase{"https://[::1]x/", nullptr},
        TunnelURLCase{"https://svc example/", nullptr}, TunnelURLCase{"https://[2001:db8::5/", nullptr},
        TunnelURLCase{"", nullptr}));

TEST(TunnelURL, ANulByteMakesTheURLUnusable) {
  // The host would reach the resolver and the TLS name check as "svc.example".
  EXPECT_FALSE(tunnelURLFromAPI(std::string("https://svc.example\0.evil/api/connectors", 40)));
}

TEST(TunnelURL, HostHeaderAndPortFollowTheURL) {
  auto plain = tunnelURLFromAPI("http://svc.example/pellum/api/connectors");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->authority(), "svc.example");
  EXPECT_EQ(plain->portOr443(), 443);  // wss, even though the API itself was on port 80

  auto v6 = tunnelURLFromAPI("https://[::1]:9443/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->authority(), "[::1]:9443");
  EXPECT_EQ(v6->portOr443(), 9443);
}

TEST(UserInfo, NameAndPasswordDecodedEachOnItsOwn) {
  struct Case {
    const char* info;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"bob", "bob", ""},          {"bob:", "bob", ""},
      {":secret", "", "secret"},   {"al%40ice:s%3Acret", "al@ice", "s:cret"},
      {"a%3Ab:c", "a:b", "c"},  // an escaped ":" belongs to the name
      {"u:p:q", "u", "p:q"},    // the first ":" separates, the rest is the password
      {"u%zz:p%4", "u%zz", "p%4"},
  };
  for (const auto& c : cases) {
    auto [user, password] = splitUserInfo(c.info);
    EXPECT_EQ(user, c.user) << c.info;
    EXPECT_EQ(password, c.password) << c.info;
  }
}

}  // namespace
}  // namespace halvane
