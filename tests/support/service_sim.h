#pragma once

// The service simulator (tools/service-sim/halvane-service-sim) as tests use it: started
// in a temporary directory, driven through its control API, stopped by its pid.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_process.h"

namespace halvane::test {

// What the simulator announced when it became ready.
struct SimInfo {
  std::string apiUrl{};      // https://127.0.0.1:PORT/pellum/api/connectors
  std::string tunnelUrl{};   // wss://127.0.0.1:PORT/pellum/connector-tunnel
  std::string controlUrl{};  // http://127.0.0.1:PORT
  int apiPort = 0;           // the HTTPS server's port (API and WebSocket endpoint)
  std::string caFile{};      // the test CA that signed the HTTPS server's certificate
  std::string accessKey{};   // the service's access key (private key file, for ssh -i)
  std::string accessPublicKey{};
  std::string user{};  // the account sshd admits tunnels for (the one the simulator runs as)
  int sshdPort = 0;    // the tunnel server's SSH port as devices are told it
  std::string sshdHostPublicKey{};
  std::string stateDir{};
};

// One request the HTTPS server received, as it arrived.
struct SimRequest {
  std::string method{};
  std::string path{};  // with the query, if any
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};  // the raw bytes
  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

struct SimDevice {
  std::string deviceId{};
  std::string deviceName{};
  std::string managementToken{};
  bool persistent = false;
  std::string username{};  // the computer's account name from the pairing request
  std::string platform{};
  std::string machineId{};
  std::string tunnelPublicKey{};
  std::string hostPublicKey{};
  // The endpoint /tunnel reports: host, port, username, remotePort, hostPublicKey. JSON,
  // because tests may set fields to values of the wrong type on purpose.
  nlohmann::ordered_json tunnel{};
  nlohmann::ordered_json workspaces{};
  int remotePort() const;
};

// A reply that replaces the normal handling of the next `count` calls of an operation
// ("redeem", "tunnel", "workspaces", "device").
struct ScriptedReply {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json";
  bool hang = false;         // accept the request and never answer
  bool drop = false;         // close the connection without an answer
  bool passThrough = false;  // handle the call normally but answer with `status`
  std::chrono::milliseconds delay{0};
  std::string location{};  // a Location header, for redirects
  int count = 1;
};

// How the WebSocket tunnel endpoint treats the next `count` connections.
struct WebSocketScript {
  bool hang = false;                  // read the upgrade request and never answer
  std::optional<int> rejectStatus{};  // answer with this status and body instead of upgrading
  std::string rejectBody{};
  std::string rejectContentType = "text/plain; charset=utf-8";
  std::string rejectLocation{};    // a Location header on the refusal, for redirects
  std::string readyType = "text";  // "text", "binary" or "none"
  std::string readyData = "connected";
  bool hangAfterUpgrade = false;        // upgrade, then neither announce nor carry anything
  std::vector<int> chunkSizes{};        // cut the server's bytes into messages of these sizes, cycling
  bool emptyMessages = false;           // an empty binary message before each data message but the first
  std::optional<int> textAfterBytes{};  // a text message after this many bytes of SSH data
  std::string text = "unexpected";
  int count = 1;
};

class ServiceSim {
 public:
  // Starts the simulator and waits for its ready line; throws std::runtime_error (with
  // the simulator's log) when it does not come up.
  ServiceSim();
  ~ServiceSim();
  ServiceSim(const ServiceSim&) = delete;
  ServiceSim& operator=(const ServiceSim&) = delete;

  const SimInfo& info() const { return info_; }
  const std::string& apiUrl() const { return info_.apiUrl; }
  // What a connector under test needs in its environment: SSL_CERT_FILE = the test CA.
  EnvOverrides env() const;

  // A one-time pairing code; forcePersistent, when given, decides the reply's
  // "persistent" whatever the request asks. A code of our own may be given.
  std::string issueCode(std::optional<bool> forcePersistent = std::nullopt, const std::string& code = {});

  // Requests received so far, oldest first; pathSuffix keeps those whose path ends so.
  std::vector<SimRequest> requests(std::string_view pathSuffix = {});
  void clearRequests();
  std::vector<SimDevice> devices();
  std::optional<SimDevice> device(std::string_view deviceId);
  // Changes what /tunnel reports for the device (any of host, port, username,
  // remotePort, hostPublicKey); a new remotePort is also what sshd lets it forward.
  void setTunnel(std::string_view deviceId, const nlohmann::ordered_json& fields);
  // Forgets the device, as if it was removed on the service's side.
  void removeDevice(std::string_view deviceId);

  void script(std::string_view operation, const ScriptedReply& reply);
  void scriptWebSocket(const WebSocketScript& script);
  void clearScripts();

  // Stops the tunnel sshd (ending every carried tunnel) and starts it again on the
  // same port.
  void sshdStop();
  void sshdStart();
  // The direct SSH port: open (forwarding to sshd) or refused, while the WebSocket path
  // still reaches sshd. directSshMode also knows "hang": accept and never answer.
  void directSsh(bool open);
  void directSshMode(std::string_view mode);
  // Tunnel connections carried so far: id, kind ("direct" or "websocket"), deviceId,
  // open, bytesToServer, bytesToClient.
  nlohmann::ordered_json connections();
  int dropConnections();

  // Runs the real OpenSSH client as the service would, to 127.0.0.1:remotePort (the
  // device's reverse port) with the access key, as `user`.
  CommandResult sshCommand(int remotePort, const std::string& user, const std::string& command,
                           std::optional<std::string> input = std::nullopt,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The same for a device: its remote port and its saved user name.
  CommandResult sshCommand(const SimDevice& device, const std::string& command,
                           std::optional<std::string> input = std::nullopt,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Any control API call: method, path, JSON body; the reply's JSON.
  nlohmann::ordered_json control(const std::string& method, const std::string& path,
                                 const nlohmann::ordered_json& body = nullptr);

  std::string log() const { return process_->stderrText(); }
  std::string sshdLog() const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<TestProcess> process_;
  SimInfo info_;
};

// One HTTP exchange with libcurl: the status (0 when there was no answer), the body and
// curl's error text. The environment's proxy settings are never used; `proxy` names one
// explicitly.
struct HttpReply {
  long status = 0;
  std::string body{};
  std::string error{};
};
HttpReply httpExchange(const std::string& method, const std::string& url, const std::string& body = {},
                       const std::vector<std::string>& headers = {}, const std::string& caFile = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(15),
                       const std::string& proxy = {});

}  // namespace halvane::test
