// Shared set-up of the autostart integration tests: the real connector in a scratch home
// with the service simulator.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector_sandbox.h"

namespace halvane::test {

class AutostartModesTest : public ConnectorSandboxTest {
 protected:
  std::string unitDir() const { return root_.file("xdg/systemd/user"); }

  CommandResult connector(std::vector<std::string> args, const std::string& name = "connector") {
    ProcessSpec launch;
    launch.argv = {HALVANE_CONNECTOR_EXE};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = env();
    launch.name = name;
    return runCommand(std::move(launch), std::chrono::seconds(60));
  }

  ProcessSpec backgroundSpec(std::vector<std::string> args, const std::string& name) {
    ProcessSpec launch;
    launch.argv = {HALVANE_CONNECTOR_EXE, "--background"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = env();
    launch.name = name;
    return launch;
  }

  // Pairs a persistent device into dir without running it; returns its id at the service.
  std::string pairInto(const std::string& dir) {
    CommandResult r = connector({"--code", sim_.issueCode(), "--pair-only", "--persistent", "--api",
                                 sim_.apiUrl(), "--config-dir", dir},
                                "pair");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto ids = deviceIds();
    if (ids.empty()) throw std::runtime_error("pairing left no device at the service: " + r.err);
    return ids.back();
  }

  // Read through control() into a named value: the support's devices() and requests() loop
  // over a member of a temporary that is gone before the loop body runs.
  std::vector<std::string> deviceIds() {
    std::vector<std::string> ids;
    const auto reply = sim_.control("GET", "/devices");
    for (const auto& d : reply.at("devices")) ids.push_back(d.at("deviceId").get<std::string>());
    return ids;
  }
  bool hasDevice(const std::string& id) {
    auto ids = deviceIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // Method and path of every request the service received.
  std::vector<std::pair<std::string, std::string>> requestsSeen() {
    std::vector<std::pair<std::string, std::string>> out;
    const auto reply = sim_.control("GET", "/requests");
    for (const auto& e : reply.at("requests")) {
      out.emplace_back(e.at("method").get<std::string>(), e.at("path").get<std::string>());
    }
    return out;
  }

  std::set<std::string> entriesOf(const std::string& dir) const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      names.insert(e.path().filename().string());
    return names;
  }
};

}  // namespace halvane::test
