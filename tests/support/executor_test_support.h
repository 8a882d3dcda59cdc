#pragma once

// Helpers for tests that drive the executor through the OpenSSH client.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::test {

// A fresh directory under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

class TestProcess;

// The user name the executor tests start their harness with and log in as.
inline constexpr const char* kUser = "halvane-tester";

// An OpenSSH key pair made with ssh-keygen: path (private) and path.pub.
void makeKeyPair(const std::string& path);

// The executor harness started on a host key, an access public key and a user name.
// Stopped by its pid (SIGTERM, then SIGKILL if it lingers) and reaped when destroyed;
// its outputs are printed when the test failed.
class ExecutorHarness {
 public:
  // openFileLimit, when given, is the harness's soft and hard limit on open descriptors.
  ExecutorHarness(const std::string& hostKey, const std::string& accessPub, const std::string& user,
                  int openFileLimit = 0);
  ~ExecutorHarness();
  ExecutorHarness(const ExecutorHarness&) = delete;
  ExecutorHarness& operator=(const ExecutorHarness&) = delete;

  int port() const { return port_; }
  pid_t pid() const;
  // SIGTERM: the run stops; returns once the harness has exited (or the limit passed).
  bool stop(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<TestProcess> process_;
  int port_ = 0;
};

// A client set-up for one harness: keys, known_hosts and the ssh command line.
struct SshClient {
  std::string accessKey;   // private key file passed with -i
  std::string knownHosts;  // holds the harness's host key for [127.0.0.1]:port
  int port = 0;
  std::string user;

  // ssh with options that read no user or system configuration, never prompt, and
  // trust only our host key; extra options go before the destination.
  std::vector<std::string> command(const std::vector<std::string>& extra, const std::string& remote) const;
};

// Writes the known_hosts file for 127.0.0.1:port and the public host key file.
void writeKnownHosts(const std::string& path, int port, const std::string& hostPubFile);

}  // namespace halvane::test
