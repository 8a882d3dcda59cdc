#pragma once

#include <atomic>
#include <mutex>
#include <optional>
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

  // The bodies of the last call received and the last sealed answer sent: what a peer on
  // the LAN records.
  std::string lastRequest() const;
  std::string lastAnswer() const;
  // From now on every call to "/rpc" gets `envelope` as its 200 answer, nothing relayed, as
  // a peer that recorded it would send it; empty relays again.
  void replay(std::string envelope);
  int replayed() const { return replayed_; }

 private:
  std::string relay(const ReceivedRequest& req);

  const ServiceSim& sim_;
  const std::string code_;
  std::atomic<int> relayed_{0};
  std::atomic<int> replayed_{0};
  mutable std::mutex mutex_;
  std::string lastRequest_;
  std::string lastAnswer_;
  std::string replay_;
  ScriptedHttpServer server_;  // last: its thread calls relay() until it is gone
};

}  // namespace halvane::test
