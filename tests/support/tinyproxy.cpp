/*
 * Runs tinyproxy on loopback and learns what it did from its log file. The constructor writes a
 * config, starts the program and returns once the port accepts connections. Counting CONNECT
 * requests rereads the whole log on each call.
 */
#include "tinyproxy.h"

#include <fstream>
#include <stdexcept>

#include "executor_test_support.h"

namespace halvane::test {
namespace {

// Another process may take the free port between our look and tinyproxy's bind.
constexpr int kStartAttempts = 3;
constexpr auto kTinyproxyStartTimeout = std::chrono::seconds(10);

}  // namespace

Tinyproxy::Tinyproxy(const std::vector<int>& connectPorts) : dir_(std::make_unique<TempDir>()) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = freeLoopbackPort();
    const std::string config = dir_->file("tinyproxy.conf");
    {
      // Opening truncates the previous attempt's config, and the end of this scope flushes the
      // file before tinyproxy reads it.
      std::ofstream out(config);
      out << "Port " << port_ << "\n"
          << "Listen 127.0.0.1\n"
          << "Allow 127.0.0.1\n"
          << "Timeout 60\n"
          << "MaxClients 50\n"
          << "LogLevel Info\n"
          << "LogFile \"" << dir_->file("tinyproxy.log") << "\"\n"
          << "PidFile \"" << dir_->file("tinyproxy.pid") << "\"\n"
          << "DisableViaHeader Yes\n";
      // Without any ConnectPort line tinyproxy would allow CONNECT to every port.
      for (int p : connectPorts) out << "ConnectPort " << p << "\n";
    }
    ProcessSpec launch;
    launch.argv = {"/usr/bin/tinyproxy", "-d", "-c", config};
    launch.outputDir = dir_->path();
    launch.name = "tinyproxy";
    process_ = std::make_unique<TestProcess>(std::move(launch));
    // A successful connect alone could come from another process that took the port, so our child
    // must also still be running.
    if (waitForTcpPort(port_, kTinyproxyStartTimeout) && process_->running()) return;
    process_.reset();
  }
  throw std::runtime_error("tinyproxy did not start:\n" + log());
}

Tinyproxy::~Tinyproxy() {
  if (process_) process_->terminate();
}

std::string Tinyproxy::log() const {
  return readFile(dir_->file("tinyproxy.log"));
}

int Tinyproxy::connectCount(int port) const {
  // The trailing space ends the port number: a search for port 808 does not count requests to
  // 8080.
  const std::string needle = "CONNECT 127.0.0.1:" + std::to_string(port) + " ";
  const std::string text = log();
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

}  // namespace halvane::test
