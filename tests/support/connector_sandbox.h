// The real connector run against the service simulator with HOME and XDG_CONFIG_HOME
// inside a scratch directory, so that nothing of the real user is touched, and a
// configuration directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "executor_test_support.h"
#include "service_sim.h"
#include "test_process.h"

namespace halvane::test {

class ConnectorSandboxTest : public ::testing::Test {
 protected:
  ConnectorSandboxTest() : dir_(root_.file("cfg")) {
    std::filesystem::create_directories(root_.file("home"));
  }

  // The environment of every connector run: the simulator's, with the scratch home.
  EnvOverrides env() const {
    EnvOverrides e = sim_.env();
    e["HOME"] = root_.file("home");
    e["XDG_CONFIG_HOME"] = root_.file("xdg");
    return e;
  }

  TempDir root_;
  ServiceSim sim_;
  std::string dir_;
};

}  // namespace halvane::test
