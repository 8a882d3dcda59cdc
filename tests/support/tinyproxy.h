#pragma once

// Debian's tinyproxy as an HTTP CONNECT proxy on a free loopback port, for tests that
// send the connector's traffic through HTTPS_PROXY.

#include <memory>
#include <string>
#include <vector>

#include "test_process.h"

namespace halvane::test {

class TempDir;

class Tinyproxy {
 public:
  // Allows CONNECT to exactly these ports (tinyproxy refuses the others with 403).
  explicit Tinyproxy(const std::vector<int>& connectPorts);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const;
  // CONNECT requests to 127.0.0.1:port that the proxy received so far.
  int connectCount(int port) const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<TestProcess> process_;
  int port_ = 0;
};

}  // namespace halvane::test
