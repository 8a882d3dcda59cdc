#pragma once

// Helpers for tests that drive the executor through the OpenSSH client.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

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

struct ProgramResult {
  int exitCode = -1;  // -1 when it did not exit normally
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs argv (argv[0] absolute) with input on its standard input, then end-of-file
// unless keepStdinOpen; collects both outputs. A program still running at the time
// limit is killed by its pid and reported as timedOut.
ProgramResult runProgram(const std::vector<std::string>& argv, std::string_view input = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(30),
                         bool keepStdinOpen = false);

// An OpenSSH key pair made with ssh-keygen: path (private) and path.pub.
void makeKeyPair(const std::string& path);

// The executor harness started on a host key, an access public key and a user name.
// Stopped by its pid (SIGTERM, then SIGKILL if it lingers) when destroyed.
class ExecutorHarness {
 public:
  ExecutorHarness(const std::string& hostKey, const std::string& accessPub, const std::string& user);
  ~ExecutorHarness();
  ExecutorHarness(const ExecutorHarness&) = delete;
  ExecutorHarness& operator=(const ExecutorHarness&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  // SIGTERM: the run stops; returns once the harness has exited (or the limit passed).
  bool stop(std::chrono::milliseconds limit);

 private:
  ChildProcess child_;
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
