/*
 * Checks the helpers that build and take apart host:port text, mostly by tables of input and
 * expected result. Joining puts brackets round a host that holds colons, and splitting takes them
 * off again and reports that they were there. Splitting only cuts the text: an empty port passes
 * through it and is refused later, when parsePort turns the text into a number.
 */
#include <optional>
#include <string>

#include "core/host_port.h"
#include "gtest/gtest.h"

namespace halvane {
namespace {

TEST(HostPort, BracketsOnlyIPv6Hosts) {
  EXPECT_EQ(joinHostPort("svc.example", 22), "svc.example:22");
  EXPECT_EQ(joinHostPort("192.0.2.1", 443), "192.0.2.1:443");
  // Without brackets the port's colon could not be told from the address's own.
  EXPECT_EQ(joinHostPort("2001:db8::5", 8443), "[2001:db8::5]:8443");
  EXPECT_EQ(bracketHost("fe80::1%eth0"), "[fe80::1%eth0]");
  EXPECT_EQ(bracketHost(""), "");
}

// The tunnel endpoint's address as the dial reports it.
TEST(HostPort, EndpointAddress) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string want;
  } cases[] = {
      {"tunnel.example.com", 22, "tunnel.example.com:22"},
      {"203.0.113.7", 2222, "203.0.113.7:2222"},
      {"2001:db8::5", 22, "[2001:db8::5]:22"},
      {"::1", 443, "[::1]:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinHostPort(c.host, c.port), c.want) << c.host;
}

TEST(HostPort, SplitsAtThePortColon) {
  struct Case {
    std::string authority;
    bool ok;
    std::string host;
    std::optional<std::string> port;
    bool bracketed;
  } cases[] = {
      {"svc.example", true, "svc.example", std::nullopt, false},
      {"svc.example:22", true, "svc.example", "22", false},
      {"svc.example:", true, "svc.example", "", false},
      {"a:b:22", true, "a:b", "22", false},  // the last colon
      {"[2001:db8::5]", true, "2001:db8::5", std::nullopt, true},
      {"[2001:db8::5]:8443", true, "2001:db8::5", "8443", true},
      {"[::1]:", true, "::1", "", true},
      {"[]:80", true, "", "80", true},
      {"[::1", false, "", std::nullopt, false},  // never closed
      {"[::1]x", false, "", std::nullopt, false},
      {"[::1]x:80", false, "", std::nullopt, false},
      {"", true, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    auto split = splitHostPort(c.authority);
    ASSERT_EQ(split.has_value(), c.ok);
    // A refused row has no parts to compare; its host, port and bracketed columns are only
    // fillers.
    if (!split) continue;
    EXPECT_EQ(split->host, c.host);
    // A missing port and an empty one must stay apart: "svc.example" gives nullopt, "svc.example:"
    // gives "".
    EXPECT_EQ(split->port ? std::optional<std::string>(*split->port) : std::nullopt, c.port);
    EXPECT_EQ(split->bracketed, c.bracketed);
  }
}

TEST(HostPort, PortsAreDecimalFrom1To65535) {
  struct Case {
    std::string text;
    // The two columns differ only for "+8080": refused by default, 8080 when a sign is allowed. A
    // minus is refused in both, even in "-0", and 65536 must be refused, not wrapped to 0 in the
    // 16-bit result.
    std::optional<std::uint16_t> plain, signedForm;  // PortSign::refuse, PortSign::allow
  } cases[] = {
      {"1", 1, 1},
      {"22", 22, 22},
      {"65535", 65535, 65535},
      {"00080", 80, 80},  // leading zeros
      {"0", std::nullopt, std::nullopt},
      {"65536", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},  // past any integer type
      {"", std::nullopt, std::nullopt},
      {"+8080", std::nullopt, 8080},
      {"-80", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {" 80", std::nullopt, std::nullopt},
      {"80 ", std::nullopt, std::nullopt},
      {"8x", std::nullopt, std::nullopt},
      {"0x50", std::nullopt, std::nullopt},
      {std::string("80\0", 3), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePort(c.text), c.plain);
    EXPECT_EQ(parsePort(c.text, PortSign::allow), c.signedForm);
  }
}

}  // namespace
}  // namespace halvane
