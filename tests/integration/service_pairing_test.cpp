// Pairing through the real executable against the service simulator: the files it leaves,
// the request the service received, every refusal, the prompt, the time limit and proxies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/keys.h"
#include "platform/os.h"
#include "service/pairing.h"
#include "service_fixture.h"
#include "tinyproxy.h"

namespace halvane::svctest {
namespace {

using namespace std::chrono_literals;

std::string hostNameOrEmpty() {
  auto h = hostName();
  return h ? *h : "";
}

// A missing directory and an empty one both give an empty list; tests that care about the
// difference call exists. Directory order is unspecified, so the names are sorted. Every entry
// counts, so a leftover temporary file would show up.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (!exists(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Kept in sorted order, because it is compared directly with the sorted result of filesIn.
const std::vector<std::string> kDeviceFiles = {"host_key", "state.json", "tunnel_key"};

class ServicePairing : public ServiceSimTest {
 protected:
  // What the connector must have written for the device the simulator created.
  savedState expectedState(const test::SimDevice& d, const std::string& apiURL) const {
    // The base URL comes from the caller because it is saved as typed, while the other values come
    // from the simulator. Workspace fields stay at their defaults; a test that passes a workspace
    // fills them in.
    savedState s;
    s.Version = 3;
    s.DeviceID = d.deviceId;
    s.DeviceName = d.deviceName;
    s.Username = d.username;
    s.APIURL = apiURL;
    s.ManagementToken = d.managementToken;
    s.AccessPublicKey = sim().info().accessPublicKey;
    s.Tunnel = tunnelOf(d);
    s.Persistent = d.persistent;
    return s;
  }

  // For failures whose text is known exactly. Only the last error line is compared, and the
  // directory may be absent or empty, but must hold no file.
  void expectFailure(const CommandResult& r, const std::string& message) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastLine(r.err), "连接器启动失败：" + message) << r.err;
    EXPECT_EQ(filesIn(configDir()), std::vector<std::string>{});
  }
};

TEST_F(ServicePairing, PairOnlyPersistentLeavesTheSetAndIsRecognisedLater) {
  const std::string code = sim().issueCode();
  CommandResult r = connector(
      {"--api", sim().apiUrl(), "--code", code, "--pair-only", "--persistent", "--config-dir", configDir()});
  ASSERT_EQ(r.status, 0) << r.err;

  auto devices = sim().devices();
  // Calling back() on an empty vector is undefined, so the test has to stop here if no device was
  // made.
  ASSERT_EQ(devices.size() >= 1, true);
  const test::SimDevice d = devices.back();
  const std::string host = hostNameOrEmpty();
  EXPECT_EQ(r.out, "设备配对完成：" + d.deviceName + "\n");
  // The default device name is the host name, or 我的电脑 when that is empty or cannot be read.
  EXPECT_EQ(d.deviceName, host.empty() ? "我的电脑" : host);

  // The request exactly as the service received it.
  auto reqs = sim().requests("/redeem");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/pellum/api/connectors/redeem");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(d.username, currentUsername());
  // The whole body is compared, so key order counts. No workspace was given, and neither workspace
  // key may appear, not even with an empty value.
  EXPECT_EQ(reqs[0].body, "{\"code\":\"" + code + "\",\"deviceName\":\"" + d.deviceName +
                              "\",\"username\":\"" + d.username + "\",\"platform\":\"" + kBuildOS +
                              "\",\"machineId\":\"" + machineIDFrom(kMachineIDValue, "", "", "") +
                              "\",\"persistent\":true,\"tunnelPublicKey\":\"" + d.tunnelPublicKey +
                              "\",\"hostPublicKey\":\"" + d.hostPublicKey + "\"}");

  // The three files, private, in a private directory, nothing else beside them.
  EXPECT_EQ(filesIn(configDir()), kDeviceFiles);
  EXPECT_EQ(modeOf(configDir()), 0700u);
  for (const auto& f : kDeviceFiles) EXPECT_EQ(modeOf(configFile(f.c_str())), 0600u) << f;
  const std::string stateText = test::readFile(configFile("state.json"));
  EXPECT_EQ(stateText, encodeState(expectedState(d, sim().apiUrl())));

  // The key files hold the keys whose public halves were sent, readable by OpenSSH.
  struct KeyFile {
    // The comment is the last word ssh-keygen prints, after the key type and the key data.
    const char* file;
    std::string sent;
    const char* comment;
  };
  for (const KeyFile& k : {KeyFile{"tunnel_key", d.tunnelPublicKey, "halvane-tunnel"},
                           KeyFile{"host_key", d.hostPublicKey, "halvane-local-host"}}) {
    // ssh-keygen -y derives the public key from the private file, which proves that the file
    // matches the key sent. It refuses a private key that others can read, so the 0600 mode
    // matters here as well. Swapped files would fail on both key and comment.
    CommandResult pub = test::runCommand({.argv = {"ssh-keygen", "-y", "-f", configFile(k.file)}});
    ASSERT_EQ(pub.status, 0) << pub.err;
    EXPECT_EQ(pub.out, k.sent + " " + k.comment + "\n");
  }

  // Again without a code: the saved device, no second pairing, nothing rewritten.
  r = connector({"--api", sim().apiUrl(), "--pair-only", "--config-dir", configDir()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已识别设备：" + d.deviceName + "\n设备配对完成：" + d.deviceName + "\n");
  // The log was not cleared between the runs, so the count still includes the first pairing; a
  // second one would make it 2.
  EXPECT_EQ(sim().requests("/redeem").size(), 1u);
  EXPECT_EQ(test::readFile(configFile("state.json")), stateText);
}

TEST_F(ServicePairing, WhatIsSavedFollowsTheReplyAndSavePairing) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // With no value the device takes what the connector asked for, as in the first case; true or
    // false is the service's own decision.
    std::optional<bool> servicePersistent;
    bool saved;
    bool statePersistent;
  };
  // The device is saved when the reply says persistent or --save-pairing was given. Asking with
  // --persistent is not enough: in the second case the reply is false, so nothing is kept, though
  // the run still succeeds. In the fourth, the files are kept while the state records persistent
  // as false.
  const Case cases[] = {
      {"asked and granted", {"--persistent"}, std::nullopt, true, true},
      {"asked but refused by the service", {"--persistent"}, false, false, false},
      {"not asked but made persistent", {"--save-pairing"}, true, true, true},
      {"temporary kept on request", {"--save-pairing"}, false, true, false},
  };
  for (const auto& c : cases) {
    // The first case leaves its files behind; without this the second could not show that nothing
    // was saved.
    std::filesystem::remove_all(configDir());
    std::string code = sim().issueCode(c.servicePersistent);
    std::vector<std::string> args = {"--api",       sim().apiUrl(), "--code",   code,
                                     "--pair-only", "--config-dir", configDir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult r = connector(args);
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    test::SimDevice d = sim().devices().back();
    EXPECT_EQ(r.out, "设备配对完成：" + d.deviceName + "\n") << c.what;
    if (!c.saved) {
      EXPECT_FALSE(exists(configDir())) << c.what;
      continue;
    }
    EXPECT_EQ(filesIn(configDir()), kDeviceFiles) << c.what;
    EXPECT_EQ(test::readFile(configFile("state.json")), encodeState(expectedState(d, sim().apiUrl())))
        << c.what;
    // The state comparison above takes persistent from the same record, so this check ties that
    // record to the table.
    EXPECT_EQ(d.persistent, c.statePersistent) << c.what;
  }
}

// --pair-only keeps nothing by itself: the code would be spent on a device that no later run
// can use. Refused before the code is asked for or sent, so it can still be used.
TEST_F(ServicePairing, PairOnlyThatKeepsNothingIsRefusedBeforeTheCode) {
  // Compared with the whole of stderr: this refusal has no startup failure prefix, and it exits
  // with 2 instead of 1.
  const std::string refusal =
      "--pair-only 需要同时给出 --save-pairing（保存设备）或 --persistent（保存并在登录时自动启动），"
      "否则配对不会保存；配对码未发送，仍可使用。\n";
  const std::string code = sim().issueCode();
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  // A switch written as =false must count as not given. The last case has no code on the command
  // line and would otherwise reach the prompt.
  const Case cases[] = {
      {"code given", {"--code", code}},
      {"code given, switches off", {"--code", code, "--persistent=false", "--save-pairing=false"}},
      {"prompt", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--api", sim().apiUrl(), "--pair-only", "--config-dir", configDir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The code also waits on standard input, so a prompt would find an answer. The empty stdout
    // below shows that the prompt was not even printed.
    CommandResult r = connector(args, std::nullopt, code + "\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal);
    EXPECT_FALSE(exists(configDir()));
  }
  EXPECT_TRUE(sim().requests("/redeem").empty());
  // The code is still good for a pairing that keeps the device.
  CommandResult kept = connector({"--api", sim().apiUrl(), "--code", code, "--pair-only", "--save-pairing",
                                  "--config-dir", configDir()});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(filesIn(configDir()), kDeviceFiles);
}

TEST_F(ServicePairing, UserTextIsTrimmedAndTheBaseURLKeptAsGiven) {
  const std::string code = sim().issueCode();
  // The two extra slashes must remain in the saved APIURL but not reach the request path.
  const std::string api = sim().apiUrl() + "//";
  CommandResult r = connector({"--api", api, "--code", "  " + code + "\t", "--pair-only", "--persistent",
                               "--config-dir", configDir(), "--device-name", "  Studio <Mac> & co ",
                               "--workspace", " /Users/alice/项目 ", "--workspace-name", " 项目 "});
  ASSERT_EQ(r.status, 0) << r.err;
  auto reqs = sim().requests("/redeem");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/pellum/api/connectors/redeem");  // one "/" whatever the base ends with
  const std::string& body = reqs[0].body;
  EXPECT_NE(body.find("{\"code\":\"" + code + "\",\"deviceName\":\"Studio \\u003cMac\\u003e \\u0026 co\","),
            std::string::npos)
      << body;
  // When a workspace is given, its two keys sit between persistent and tunnelPublicKey.
  EXPECT_NE(
      body.find("\"persistent\":true,\"workspacePath\":\"/Users/alice/项目\",\"workspaceName\":\"项目\","
                "\"tunnelPublicKey\""),
      std::string::npos)
      << body;

  test::SimDevice d = sim().devices().back();
  EXPECT_EQ(d.deviceName, "Studio <Mac> & co");
  ASSERT_EQ(d.workspaces.size(), 1u);  // the service made the workspace at pairing
  savedState want = expectedState(d, api);
  want.WorkspacePath = "/Users/alice/项目";
  want.WorkspaceName = "项目";
  EXPECT_EQ(test::readFile(configFile("state.json")), encodeState(want));
}

TEST_F(ServicePairing, EveryRefusalEndsWithItsMessageAndNoFiles) {
  // The text makes 70012 bytes of valid JSON: 10 before the filler, 70000 of filler and 2 after.
  // Cut at 65536 it loses its closing quote and brace, so the case expects the unrecognised data
  // message instead of the error text.
  const std::string bigButValid = R"({"error":")" + std::string(70000, 'x') + R"("})";
  struct Case {
    const char* what;
    test::ScriptedReply reply;
    std::string message;  // exact, or a prefix when prefixOnly
    bool prefixOnly = false;
  };
  // The message depends on the body first. JSON with an error text gives that text unchanged, with
  // status 200 as well as 400; JSON without one gives the bare status, as with 403; anything that
  // is not JSON, including an empty body, gives the unrecognised data message. A 200 is a refusal
  // even when the body is complete. The bad access key therefore comes with 201, so that the key
  // itself is what gets rejected.
  const Case cases[] = {
      {"200 with a complete body", {.status = 200, .passThrough = true}, "HTTP 200"},
      {"200 with an error text", {.status = 200, .body = R"({"error":"稍后再试"})"}, "稍后再试"},
      {"HTML 502",
       {.status = 502,
        .body = "<html><body><h1>502 Bad Gateway</h1></body></html>",
        .contentType = "text/html"},
       "Halvane 返回了无法识别的数据（HTTP 502）"},
      {"400 with an error text",
       {.status = 400, .body = R"({"error":"配对码已过期，授权已失效"})"},
       "配对码已过期，授权已失效"},
      {"403 without a text", {.status = 403, .body = "{}"}, "HTTP 403"},
      {"500 with an empty body", {.status = 500, .body = ""}, "Halvane 返回了无法识别的数据（HTTP 500）"},
      {"reply cut at 64 KiB",
       {.status = 400, .body = bigButValid},
       "Halvane 返回了无法识别的数据（HTTP 400）"},
      {"unusable access key",
       {.status = 201,
        .body = R"({"deviceId":"d","deviceName":"n","accessPublicKey":"ssh-ed25519 AAAA","persistent":true,)"
                R"("managementToken":"t"})"},
       "服务器返回的设备访问公钥无效：",
       true},
      {"connection dropped",
       {.drop = true},
       "无法访问 Halvane：Post \"" + sim().apiUrl() + "/redeem\": ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim().script("redeem", c.reply);
    // A fresh code for each case, so that a code spent earlier cannot be the cause of a refusal.
    CommandResult r = connector({"--api", sim().apiUrl(), "--code", sim().issueCode(), "--pair-only",
                                 "--persistent", "--config-dir", configDir()});
    if (c.prefixOnly) {
      EXPECT_EQ(r.status, 1);
      // The end of these messages comes from the key check or the network layer, so only the fixed
      // start is compared.
      EXPECT_TRUE(lastLine(r.err).starts_with("连接器启动失败：" + c.message)) << r.err;
      EXPECT_FALSE(exists(configDir()));
    } else {
      expectFailure(r, c.message);
    }
  }
  // A code the service does not know: its own refusal text, unchanged.
  expectFailure(connector({"--api", sim().apiUrl(), "--code", "NOPE-NOPE", "--pair-only", "--persistent",
                           "--config-dir", configDir()}),
                "配对码无效或已使用");
}

TEST_F(ServicePairing, UntrustedServerAndFailedSave) {
  EnvOverrides e = env();
  e["SSL_CERT_FILE"] = std::nullopt;  // the system roots alone do not know the test CA
  CommandResult r = connector({"--api", sim().apiUrl(), "--code", sim().issueCode(), "--pair-only",
                               "--persistent", "--config-dir", configDir()},
                              e);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(lastLine(r.err).starts_with("连接器启动失败：无法访问 Halvane：")) << r.err;
  // The access failure prefix is shared with other network errors; this word shows that the
  // certificate was the cause.
  EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
  // The TLS handshake fails before any HTTP data is sent, so the code never leaves the connector.
  EXPECT_TRUE(sim().requests("/redeem").empty());
}

// A configuration directory that cannot keep the device is found before the code is sent:
// once redeemed, the code would be spent on a device that stays at the service unused.
TEST_F(ServicePairing, AFolderThatCannotKeepTheDeviceCostsNoCode) {
  test::TempDir tmp;
  std::ofstream(tmp.file("a file")) << "a file where the directory should be";
  const std::string code = sim().issueCode();
  // Compared as a difference, so devices that already exist do not matter.
  const size_t devicesBefore = sim().devices().size();
  struct Case {
    const char* what;
    std::string dir;
  };
  // Neither path can become a directory, whatever the account's rights, so these cases also work
  // for root.
  const Case cases[] = {
      {"a file in its path", tmp.file("a file/cfg")},
      {"the file itself", tmp.file("a file")},
  };
  for (const auto& c : cases) {
    // Both switches that keep a device must trigger the check, which makes four runs with one
    // unspent code.
    for (const char* keep : {"--persistent", "--save-pairing"}) {
      SCOPED_TRACE(std::string(c.what) + " " + keep);
      CommandResult r =
          connector({"--api", sim().apiUrl(), "--code", code, "--pair-only", keep, "--config-dir", c.dir});
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(lastLine(r.err).starts_with("连接器启动失败：配置目录无法保存设备，配对码未发送："))
          << r.err;
    }
  }
  EXPECT_TRUE(sim().requests("/redeem").empty());
  EXPECT_EQ(sim().devices().size(), devicesBefore);
  // The code is still good.
  CommandResult kept = connector(
      {"--api", sim().apiUrl(), "--code", code, "--pair-only", "--persistent", "--config-dir", configDir()});
  ASSERT_EQ(kept.status, 0) << kept.err;
}

// The same when the account may not write where its folder goes (the tests run as root, so
// the connector runs as nobody): the default folder under a home and configuration home that
// belong to root, or a folder of its own that it made read-only. A folder it may write pairs
// with the same environment, so the refused runs really could have reached the service.
TEST_F(ServicePairing, AFolderTheAccountMayNotWriteCostsNoCode) {
  namespace fs = std::filesystem;
  test::TempDir tmp;
  // Mode 0711 lets the other account pass through to the paths below without listing or writing
  // here.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string ca = tmp.file("ca.pem"), home = tmp.file("home"), xdg = tmp.file("home/.config");
  fs::copy_file(sim().info().caFile, ca);
  // The copy is readable by everyone (0444), so the check of the server certificate does not
  // depend on who may read the original CA file.
  fs::permissions(ca, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_directories(xdg);
  const std::string readOnly = tmp.file("read-only"), writable = tmp.file("writable");
  for (const std::string& dir : {readOnly, writable}) {
    fs::create_directory(dir);
    // Changing the owner needs root, so the test stops here under another account. The id is the
    // same one setpriv switches to.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  }
  // Mode 0500: the owner may list and enter the folder but not create files in it. As the owner is
  // the account running the connector, these bits apply to it.
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(writable, fs::perms::owner_all);

  // Runs the connector under uid and gid 65534 with all supplementary groups dropped, so that no
  // group of the test's account can grant write access. The case's own arguments go at the end of
  // the command.
  auto asNobody = [&](const std::string& code, std::vector<std::string> args) {
    test::ProcessSpec launch;
    launch.argv = {"setpriv",
                   "--reuid=65534",
                   "--regid=65534",
                   "--clear-groups",
                   HALVANE_CONNECTOR_EXE,
                   "--api",
                   sim().apiUrl(),
                   "--code",
                   code,
                   "--pair-only",
                   "--save-pairing"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = env();
    // Both variables point into folders made by the test's account, so without --config-dir the
    // default folder falls where the other account may not write.
    launch.env["HOME"] = home;
    launch.env["XDG_CONFIG_HOME"] = xdg;
    launch.env["SSL_CERT_FILE"] = ca;
    launch.name = "nobody";
    // Longer than the connector's own 25 second request limit, so a stalled request would end with
    // the connector's message first.
    return test::runCommand(std::move(launch), 40s);
  };

  const std::string code = sim().issueCode();
  const size_t devicesBefore = sim().devices().size();
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"the default folder under a home of root's", {}},
      {"its own folder, read-only", {"--config-dir", readOnly}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CommandResult r = asNobody(code, c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(lastLine(r.err).starts_with("连接器启动失败：配置目录无法保存设备，配对码未发送：")) << r.err;
  }
  EXPECT_TRUE(sim().requests("/redeem").empty());
  EXPECT_EQ(sim().devices().size(), devicesBefore);

  CommandResult kept = asNobody(code, {"--config-dir", writable});
  ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  // The log was never cleared, so the count covers the two refused runs too: only this last run
  // sent the code.
  EXPECT_EQ(sim().requests("/redeem").size(), 1u);
  EXPECT_EQ(filesIn(writable), kDeviceFiles);
}

TEST_F(ServicePairing, ServerThatNeverAnswersEndsAfter25Seconds) {
  sim().script("redeem", {.hang = true});
  // A steady clock, so a change of the system time cannot distort the measured wait.
  auto start = std::chrono::steady_clock::now();
  CommandResult r = connector({"--api", sim().apiUrl(), "--code", sim().issueCode(), "--pair-only",
                               "--persistent", "--config-dir", configDir()});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(lastLine(r.err).starts_with("连接器启动失败：无法访问 Halvane：Post \"" + sim().apiUrl() +
                                          "/redeem\": Operation timed out after"))
      << r.err;
  // The lower bound shows that the full limit was waited out; the three seconds above it leave
  // room for starting the process and connecting.
  EXPECT_GE(took, 25s);
  EXPECT_LT(took, 28s);
  EXPECT_FALSE(exists(configDir()));
}

TEST_F(ServicePairing, PromptPairsWithATypedCode) {
  const std::string code = sim().issueCode();
  // Without --code the connector reads from standard input. Blanks and the carriage return must be
  // removed, as the body checked below starts with the bare code.
  CommandResult r =
      connector({"--api", sim().apiUrl(), "--pair-only", "--persistent", "--config-dir", configDir()},
                std::nullopt, "  " + code + " \r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  test::SimDevice d = sim().devices().back();
  // The prompt ends without a line break, so the next message follows it on the same line.
  EXPECT_EQ(r.out, "请输入 Halvane 显示的一次性配对码：设备配对完成：" + d.deviceName + "\n");
  auto reqs = sim().requests("/redeem");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].body.starts_with("{\"code\":\"" + code + "\",")) << reqs[0].body;
  EXPECT_EQ(filesIn(configDir()), kDeviceFiles);
}

TEST_F(ServicePairing, PromptWithoutInputFails) {
  // Input that ends at once, an empty line and a line of blanks must all count as an empty code.
  for (const char* input : {"", "\n", "   \n"}) {
    CommandResult r =
        connector({"--api", sim().apiUrl(), "--pair-only", "--save-pairing", "--config-dir", configDir()},
                  std::nullopt, std::string(input));
    EXPECT_EQ(r.out, "请输入 Halvane 显示的一次性配对码：");
    expectFailure(r, "配对码不能为空");
  }
  EXPECT_TRUE(sim().requests().empty());
}

// Takes the digits after the last colon; stoi stops at the first character that is not a digit, so
// a port followed by a path still parses. For example, ":8443/x" gives 8443. The URL must name its
// port: with only the colon of the scheme, stoi would throw.
int apiPort(const std::string& apiURL) {
  auto colon = apiURL.rfind(':');
  return std::stoi(apiURL.substr(colon + 1));
}

TEST_F(ServicePairing, ThroughAnHTTPConnectProxyAndAroundIt) {
  const int port = apiPort(sim().apiUrl());
  struct Case {
    const char* proxyVar;
    const char* noProxyVar;  // nullptr: not set
    int connects;
  };
  // Both spellings of the variable are tried. With an exclusion set the pairing must still
  // succeed, but with no CONNECT at the proxy.
  const Case cases[] = {
      {"HTTPS_PROXY", nullptr, 1},
      {"https_proxy", nullptr, 1},
      {"HTTPS_PROXY", "NO_PROXY", 0},
      {"https_proxy", "no_proxy", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proxyVar) + " " + (c.noProxyVar ? c.noProxyVar : "-"));
    // A new proxy for each case, so its connection count starts at zero. It is given the API port
    // as the one it may tunnel to.
    test::Tinyproxy proxy({port});
    EnvOverrides e = env();
    e[c.proxyVar] = proxy.url();
    if (c.noProxyVar) e[c.noProxyVar] = "localhost,127.0.0.1";
    // Removes the device saved by the previous case, so the file check below covers this run's
    // pairing.
    std::filesystem::remove_all(configDir());
    CommandResult r = connector({"--api", sim().apiUrl(), "--code", sim().issueCode(), "--pair-only",
                                 "--persistent", "--config-dir", configDir()},
                                e);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(filesIn(configDir()), kDeviceFiles);
    EXPECT_EQ(proxy.connectCount(port), c.connects) << proxy.log();
  }

  // A proxy that refuses the tunnel really stands in the way.
  test::Tinyproxy refusing({port + 1 == 65536 ? port - 1 : port + 1});
  // The second proxy is given a neighbouring port instead of the API port: one higher, or 65534
  // when the API is on 65535, because 65536 is not a valid port.
  EnvOverrides e = env();
  e["HTTPS_PROXY"] = refusing.url();
  std::filesystem::remove_all(configDir());
  CommandResult r = connector({"--api", sim().apiUrl(), "--code", sim().issueCode(), "--pair-only",
                               "--persistent", "--config-dir", configDir()},
                              e);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(lastLine(r.err).starts_with("连接器启动失败：无法访问 Halvane：")) << r.err;
  // The refused attempt is counted as well. Together with the failed run, it shows that the
  // connector asked the proxy and did not fall back to a direct connection.
  EXPECT_EQ(refusing.connectCount(port), 1) << refusing.log();
}

}  // namespace
}  // namespace halvane::svctest
