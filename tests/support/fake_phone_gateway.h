#pragma once

#include <atomic>
#include <string>

#include "scripted_http_server.h"
#include "service_sim.h"

namespace halvane::test {

// A LAN gateway as a phone runs one, on a loopback port: it holds its code, opens each sealed
// call, relays it to the simulator's API and seals the answer. A call it cannot open gets the
// gateway's own refusals (400, 401), an unreachable service 502.
class FakePhoneGateway {
 public:
  FakePhoneGateway(const ServiceSim& sim, std::string code);

  int port() const { return server_.port(); }
  // The calls opened and relayed so far.
  int relayed() const { return relayed_; }

 private:
  std::string relay(const ReceivedRequest& req);

  const ServiceSim& sim_;
  const std::string code_;
  std::atomic<int> relayed_{0};
  ScriptedHttpServer server_;  // last: its thread calls relay() until it is gone
};

}  // namespace halvane::test
