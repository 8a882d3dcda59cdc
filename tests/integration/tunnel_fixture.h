// Shared set-up of the tunnel tests: the service simulator (HTTPS API, tunnel sshd,
// WebSocket endpoint) and the real connector in a scratch home.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connector_sandbox.h"
#include "platform/fd.h"

namespace halvane::test {

inline constexpr const char* kTestDeviceName = "隧道测试机";

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Waits until the text appears `times` times on the process's standard output.
inline bool waitForCount(TestProcess& p, const std::string& needle, int times,
                         std::chrono::milliseconds limit) {
  return eventually([&] { return countOf(p.stdoutText(), needle) >= times; }, limit);
}

// A plain TCP connection to 127.0.0.1:port, or an invalid descriptor.
inline UniqueFd loopbackConnect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// The connector under test against the simulator's API, with its own configuration folder
// and environment, and args after those.
inline ProcessSpec connectorLaunch(const ServiceSim& sim, const std::string& dir, EnvOverrides env,
                                   const std::vector<std::string>& args, const std::string& name) {
  ProcessSpec launch;
  launch.argv = {HALVANE_CONNECTOR_EXE, "--api", sim.apiUrl(), "--config-dir", dir};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env = std::move(env);
  launch.name = name;
  return launch;
}

class TunnelTest : public ConnectorSandboxTest {
 protected:
  ProcessSpec connectorSpec(std::vector<std::string> args, const std::string& name) const {
    return connectorLaunch(sim_, dir_, env(), args, name);
  }

  // Pairs with a fresh code and runs; the device is temporary (nothing saved).
  std::unique_ptr<TestProcess> pairAndRun(const std::string& name = "connector") {
    return std::make_unique<TestProcess>(
        connectorSpec({"--code", sim_.issueCode(), "--device-name", kTestDeviceName}, name));
  }
  // Pairs and saves the device without running it, so that a test can change what the
  // service reports before the run; returns the device.
  SimDevice pairSaved() {
    CommandResult r = runCommand(connectorSpec({"--code", sim_.issueCode(), "--device-name", kTestDeviceName,
                                                "--pair-only", "--save-pairing"},
                                               "pair"),
                                 std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return onlyDevice();
  }
  // Runs the saved device.
  std::unique_ptr<TestProcess> runSaved(const std::string& name = "connector") {
    return std::make_unique<TestProcess>(connectorSpec({}, name));
  }

  SimDevice onlyDevice() {
    auto devices = sim_.devices();
    if (devices.size() != 1) throw std::runtime_error("expected one device at the service");
    return devices.front();
  }

  static bool waitForCount(TestProcess& p, const std::string& needle, int times,
                           std::chrono::milliseconds limit) {
    return test::waitForCount(p, needle, times, limit);
  }

  // The local addresses ("0100007F:9C40", as /proc/net/tcp writes them) of the TCP sockets
  // that a process holds open and that listen.
  static std::vector<std::string> listeningTcpSockets(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = std::filesystem::directory_iterator(fdDir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code linkError;
      std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
      if (!linkError && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::istringstream rows(readFile(table));
      std::string row;
      std::getline(rows, row);  // the heading
      while (std::getline(rows, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        constexpr const char* kListen = "0A";
        if (state == kListen && inodes.count(inode)) out.push_back(local);
      }
    }
    return out;
  }

  // A plain TCP connection to 127.0.0.1:port (the reverse port, as the service reaches it).
  static UniqueFd tcpConnect(int port) {
    UniqueFd fd = loopbackConnect(port);
    if (!fd) return fd;
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  // Reads until a line end (the SSH identification line) or the end of the stream.
  static std::string readLine(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }
};

}  // namespace halvane::test
