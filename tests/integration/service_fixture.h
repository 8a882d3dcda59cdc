#pragma once

// The real connector executable run against the service simulator: one simulator for a
// whole suite (it starts sshd and makes keys), a fresh home and configuration directory
// for each test.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/state.h"
#include "executor_test_support.h"
#include "service_sim.h"
#include "test_process.h"

namespace halvane::svctest {

using test::CommandResult;
using test::EnvOverrides;
using test::ServiceSim;

// Stands in for HALVANE_MACHINE_ID in every run, so the request's "machineId" is known.
inline constexpr const char* kMachineIDValue = "integration-machine";

class ServiceSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<ServiceSim>(); }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    sim().clearScripts();
    sim().clearRequests();
    home_ = std::make_unique<test::TempDir>();
    configDir_ = home_->file("config dir");  // a blank in the name, as the default one has
  }

  static ServiceSim& sim() { return *sim_; }
  const std::string& configDir() const { return configDir_; }
  std::string configFile(const char* name) const { return configDir_ + "/" + name; }

  // The environment of a run: the simulator's CA, no proxy from the caller's environment,
  // a home of its own so nothing outside the test directory is touched.
  EnvOverrides env() const {
    EnvOverrides e = sim().env();
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                          "NO_PROXY", "no_proxy"}) {
      e[v] = std::nullopt;
    }
    e["HOME"] = home_->path();
    e["XDG_CONFIG_HOME"] = home_->file(".config");
    e["HALVANE_MACHINE_ID"] = kMachineIDValue;
    return e;
  }

  CommandResult connector(std::vector<std::string> args,
                          std::optional<EnvOverrides> environment = std::nullopt,
                          std::optional<std::string> input = std::nullopt,
                          std::chrono::milliseconds timeout = std::chrono::seconds(40)) const {
    test::ProcessSpec launch;
    launch.argv = {HALVANE_CONNECTOR_EXE};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = environment ? *environment : env();
    launch.stdinText = std::move(input);
    launch.name = "connector";
    return test::runCommand(std::move(launch), timeout);
  }

  // Pairs a device through the executable with the suite's simulator; returns its record.
  test::SimDevice pairDevice(std::vector<std::string> extraArgs = {"--persistent"},
                             std::optional<bool> forcePersistent = std::nullopt) {
    std::string code = sim().issueCode(forcePersistent);
    std::vector<std::string> args = {"--api",       sim().apiUrl(), "--code",  code,
                                     "--pair-only", "--config-dir", configDir_};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    CommandResult r = connector(args);
    EXPECT_EQ(r.status, 0) << r.err;
    auto devices = sim().devices();
    if (devices.empty()) throw std::runtime_error("pairing left no device at the simulator");
    return devices.back();
  }

  // The endpoint the simulator gave the device, in our record's form.
  static tunnelConfig tunnelOf(const test::SimDevice& d) {
    return tunnelConfig{d.tunnel.at("host").get<std::string>(), d.tunnel.at("port").get<std::int64_t>(),
                        d.tunnel.at("username").get<std::string>(),
                        d.tunnel.at("remotePort").get<std::int64_t>(),
                        d.tunnel.at("hostPublicKey").get<std::string>()};
  }

 private:
  static inline std::unique_ptr<ServiceSim> sim_;
  std::unique_ptr<test::TempDir> home_;
  std::string configDir_;
};

// The bare last line that a failed mode writes to standard error.
inline std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace halvane::svctest
