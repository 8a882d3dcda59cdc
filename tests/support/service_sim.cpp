/*
 * Runs the service simulator as a child process and turns its HTTP control API into typed calls.
 * The constructor blocks until the child has printed one line of JSON; the URLs, key file and
 * state directory in it, kept in info_, feed the other methods. Changes and queries go through
 * control(), which throws on failure, while sshdLog() reads a file and sshCommand() starts a
 * separate ssh process. Query results are snapshots: nothing is cached, and a later change does
 * not reach a value already returned.
 */
#include "service_sim.h"

#include <strings.h>

#include <stdexcept>

#include "executor_test_support.h"

namespace halvane::test {
namespace {

using json = nlohmann::ordered_json;

// Interpreter of the simulator: Debian's, which has aiohttp, whatever python3 comes first
// in PATH.
constexpr const char* kPython = "/usr/bin/python3";
// Start-up takes about 0.3 s (key generation, sshd); a loaded machine gets ample room.
constexpr auto kSimulatorStartTimeout = std::chrono::seconds(30);

// at() throws on a missing key and get() on a wrong type. The constructor catches both and
// rethrows them together with the line it tried to read.
SimInfo parseInfo(const json& j) {
  SimInfo info;
  info.apiUrl = j.at("apiUrl").get<std::string>();
  info.tunnelUrl = j.at("tunnelUrl").get<std::string>();
  info.controlUrl = j.at("controlUrl").get<std::string>();
  info.apiPort = j.at("apiPort").get<int>();
  info.caFile = j.at("caFile").get<std::string>();
  info.accessKey = j.at("accessKey").get<std::string>();
  info.accessPublicKey = j.at("accessPublicKey").get<std::string>();
  info.user = j.at("user").get<std::string>();
  info.sshdPort = j.at("sshdPort").get<int>();
  info.sshdHostPublicKey = j.at("sshdHostPublicKey").get<std::string>();
  info.stateDir = j.at("stateDir").get<std::string>();
  return info;
}

// A missing or mistyped field throws a JSON exception to the caller of devices(). tunnel is copied
// uninterpreted, so a deliberately wrong field inside it does not fail the parse.
SimDevice parseDevice(const json& j) {
  SimDevice d;
  d.deviceId = j.at("deviceId").get<std::string>();
  d.deviceName = j.at("deviceName").get<std::string>();
  d.managementToken = j.at("managementToken").get<std::string>();
  d.persistent = j.at("persistent").get<bool>();
  d.username = j.at("username").get<std::string>();
  d.platform = j.at("platform").get<std::string>();
  d.machineId = j.at("machineId").get<std::string>();
  d.tunnelPublicKey = j.at("tunnelPublicKey").get<std::string>();
  d.hostPublicKey = j.at("hostPublicKey").get<std::string>();
  d.tunnel = j.at("tunnel");
  d.workspaces = j.at("workspaces");
  return d;
}

// Collects 6 bits per character and emits a byte once 8 are there. "TQ==": T is 19 and Q is 16, so
// value is 19 * 64 + 16 = 1232 with 12 bits; shifting by 4 gives 77, "M", and the 4 bits left over
// are dropped at the padding.
std::string decodeBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string raw;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    size_t digit = kAlphabet.find(c);
    if (digit == std::string_view::npos) break;  // "=" padding ends the data
    // Bits already emitted stay in value and are shifted out at the top in time. That is harmless:
    // value is unsigned, at most 12 of its low bits are pending, and the mask below cuts out one
    // byte.
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      raw.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return raw;
}

}  // namespace

// Equal sizes are required first: strncasecmp alone would accept a longer key that merely begins
// with name, and a string_view need not end in a null byte. A header present with an empty value
// gives an empty string, not nullopt.
std::optional<std::string> SimRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

// Gives 0 when a test has set the port to a string, null or another non-integer; a tunnel without
// the field throws.
int SimDevice::remotePort() const {
  const auto& port = tunnel.at("remotePort");
  return port.is_number_integer() ? port.get<int>() : 0;
}

// dir_ must exist before the launch, because the state directory and the output files lie in it.
// It is also declared before process_, so it is destroyed after it.
ServiceSim::ServiceSim() : dir_(std::make_unique<TempDir>()) {
  ProcessSpec launch;
  launch.argv = {kPython, HALVANE_SERVICE_SIM_SCRIPT, "--state-dir", dir_->path() + "/state",
                 "--exit-with-stdin"};
  // Held open and never written: if the test binary dies without running destructors,
  // the end of this pipe tells the simulator to stop its sshd and exit.
  launch.holdStdin = true;
  launch.outputDir = dir_->path();
  launch.name = "service-sim";
  process_ = std::make_unique<TestProcess>(std::move(launch));

  const auto deadline = std::chrono::steady_clock::now() + kSimulatorStartTimeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  // The newline shows that the whole line has arrived, not just its start. The wait also ends
  // early if the child exits. Throwing here skips ~ServiceSim, but the finished member process_ is
  // still destroyed and ends the child.
  if (!process_->waitForOutput("\n", left())) {
    throw std::runtime_error("the service simulator did not become ready:\n" + process_->stderrText());
  }
  std::string out = process_->stdoutText();
  try {
    info_ = parseInfo(json::parse(out.substr(0, out.find('\n'))));
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("unreadable ready line from the service simulator: ") + e.what() +
                             "\n" + out);
  }
}

// terminate() waits for the exit, and kills the child after its grace period, so this is over
// before dir_ goes away.
ServiceSim::~ServiceSim() {
  // SIGTERM: the simulator stops its sshd and the sessions below it before exiting.
  process_->terminate();
}

EnvOverrides ServiceSim::env() const {
  return {{"SSL_CERT_FILE", info_.caFile}};
}

// A null body sends no content, whereas an empty object sends "{}". Redirects count as failures
// too, since anything from 300 up throws. A successful reply must still be JSON: an empty one
// makes json::parse throw.
json ServiceSim::control(const std::string& method, const std::string& path, const json& body) {
  HttpReply reply =
      httpExchange(method, info_.controlUrl + path, body.is_null() ? std::string() : body.dump());
  if (reply.status == 0) throw std::runtime_error("service simulator control " + path + ": " + reply.error);
  if (reply.status >= 300) {
    throw std::runtime_error("service simulator control " + method + " " + path + ": HTTP " +
                             std::to_string(reply.status) + " " + reply.body);
  }
  return json::parse(reply.body);
}

std::string ServiceSim::issueCode(std::optional<bool> forcePersistent, const std::string& code) {
  json body = json::object();
  // Left out when not given, because an explicit false is a decision of its own.
  if (forcePersistent) body["persistent"] = *forcePersistent;
  if (!code.empty()) body["code"] = code;
  return control("POST", "/codes", body).at("code").get<std::string>();
}

std::vector<SimRequest> ServiceSim::requests(std::string_view pathSuffix) {
  std::vector<SimRequest> out;
  // Kept in a variable: a range-for over a member of the temporary would dangle.
  const json reply = control("GET", "/requests");
  for (const auto& entry : reply.at("requests")) {
    SimRequest r;
    r.method = entry.at("method").get<std::string>();
    r.path = entry.at("path").get<std::string>();
    // The suffix is matched without the query: "/a/tunnel?x=1" matches "/tunnel", while r.path
    // keeps the full text. Without a "?" find gives npos and substr takes the whole path.
    std::string bare = r.path.substr(0, r.path.find('?'));
    // The size test must come first, or the subtraction would wrap around and compare would throw.
    // An empty suffix matches every path.
    if (bare.size() < pathSuffix.size() ||
        bare.compare(bare.size() - pathSuffix.size(), pathSuffix.size(), pathSuffix) != 0) {
      continue;
    }
    // Each header is a [name, value] array, so repeated names and their order survive.
    for (const auto& h : entry.at("headers"))
      r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    // The text form is lossy for bytes that are not UTF-8; the base64 form is exact.
    r.body = decodeBase64(entry.at("bodyBase64").get<std::string>());
    out.push_back(std::move(r));
  }
  return out;
}

void ServiceSim::clearRequests() {
  control("DELETE", "/requests");
}

std::vector<SimDevice> ServiceSim::devices() {
  std::vector<SimDevice> out;
  const json reply = control("GET", "/devices");
  for (const auto& d : reply.at("devices")) out.push_back(parseDevice(d));
  return out;
}

std::optional<SimDevice> ServiceSim::device(std::string_view deviceId) {
  for (auto& d : devices()) {
    if (d.deviceId == deviceId) return d;
  }
  return std::nullopt;
}

// The id goes into the path unescaped, and the fields are passed on unchecked, wrong types
// included.
void ServiceSim::setTunnel(std::string_view deviceId, const json& fields) {
  control("POST", "/devices/" + std::string(deviceId) + "/tunnel", fields);
}

void ServiceSim::removeDevice(std::string_view deviceId) {
  control("DELETE", "/devices/" + std::string(deviceId));
}

// The scripted body travels as a JSON string, even if it is JSON itself, so malformed replies can
// be scripted as well.
void ServiceSim::script(std::string_view operation, const ScriptedReply& reply) {
  control("POST", "/scripts",
          json{{"operation", operation},
               {"status", reply.status},
               {"body", reply.body},
               {"contentType", reply.contentType},
               {"hang", reply.hang},
               {"drop", reply.drop},
               {"passThrough", reply.passThrough},
               {"delayMs", reply.delay.count()},
               {"location", reply.location},
               {"count", reply.count}});
}

void ServiceSim::scriptWebSocket(const WebSocketScript& s) {
  json body{{"hang", s.hang},
            {"ready", {{"type", s.readyType}, {"data", s.readyData}}},
            {"hangAfterUpgrade", s.hangAfterUpgrade},
            {"chunkSizes", s.chunkSizes},
            {"emptyMessages", s.emptyMessages},
            {"text", s.text},
            {"count", s.count}};
  // The other reject fields have no effect unless rejectStatus is set.
  if (s.rejectStatus) {
    body["reject"] = {{"status", *s.rejectStatus},
                      {"body", s.rejectBody},
                      {"contentType", s.rejectContentType},
                      {"location", s.rejectLocation}};
  }
  // Tests the optional, not the number, so 0 is sent as well.
  if (s.textAfterBytes) body["textAfterBytes"] = *s.textAfterBytes;
  control("POST", "/ws-scripts", body);
}

void ServiceSim::clearScripts() {
  control("DELETE", "/scripts");
}

void ServiceSim::sshdStop() {
  control("POST", "/sshd/stop");
}
void ServiceSim::sshdStart() {
  control("POST", "/sshd/start");
}
void ServiceSim::directSsh(bool open) {
  directSshMode(open ? "open" : "refuse");
}
void ServiceSim::directSshMode(std::string_view mode) {
  control("POST", "/direct", json{{"mode", mode}});
}
// at() refers into the temporary reply; returning by value copies the array before that reply is
// gone.
json ServiceSim::connections() {
  return control("GET", "/connections").at("connections");
}
int ServiceSim::dropConnections() {
  return control("POST", "/connections/drop").at("dropped").get<int>();
}

// Gives an empty string if the log cannot be opened, as readFile() reports no error.
std::string ServiceSim::sshdLog() const {
  return readFile(info_.stateDir + "/sshd.log");
}

CommandResult ServiceSim::sshCommand(int remotePort, const std::string& user, const std::string& command,
                                     std::optional<std::string> input, std::chrono::milliseconds timeout) {
  ProcessSpec launch;
  // No local shell is involved: command is one argument, interpreted on the remote side. BatchMode
  // makes ssh fail instead of prompting, and the discarded known-hosts file keeps changing host
  // keys on reused loopback ports from clashing.
  launch.argv = {"/usr/bin/ssh", "-F",
                 "none",  // no user or system configuration
                 "-p", std::to_string(remotePort), "-i", info_.accessKey, "-o", "IdentitiesOnly=yes", "-o",
                 "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                 // Otherwise every run adds "Permanently added ... to the list of known hosts"
                 // to the command's standard error, which tests compare.
                 "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=10", user + "@127.0.0.1", command};
  launch.stdinText = std::move(input);
  launch.name = "ssh";
  // The status is empty after a timeout; otherwise it is the remote command's, or 255 if ssh
  // itself failed.
  return runCommand(std::move(launch), timeout);
}

// Uses the port in this snapshot, so fetch the device again after setTunnel() changes it.
CommandResult ServiceSim::sshCommand(const SimDevice& device, const std::string& command,
                                     std::optional<std::string> input, std::chrono::milliseconds timeout) {
  return sshCommand(device.remotePort(), device.username, command, std::move(input), timeout);
}

}  // namespace halvane::test
