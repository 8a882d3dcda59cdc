/*
 * Sets up and runs one executor harness for a test. A test makes its key pairs in a temporary
 * directory, starts the harness on them, and only then can write the known_hosts file, because the
 * port is known once the harness has printed it. The ssh command line built at the end joins that
 * port, the access key and the known_hosts file. Failures during set-up are thrown as exceptions,
 * while the clean-up of the directory reports nothing.
 */
#include "executor_test_support.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_process.h"

namespace halvane::test {
namespace {

// How long the harness may take to make its listener and print the port.
constexpr auto kHarnessStartLimit = std::chrono::seconds(10);

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X's in place, so the
  // string must be writable and holds the real directory name afterwards.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/halvane-test.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void makeKeyPair(const std::string& path) {
  // The path should not exist yet, since ssh-keygen asks before it overwrites a key.
  auto r =
      runCommand({.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path},
                  .name = "ssh-keygen"});
  if (r.status != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
}

void writeKnownHosts(const std::string& path, int port, const std::string& hostPubFile) {
  std::string pub = readFile(hostPubFile);
  std::istringstream fields(pub);
  std::string type, blob;
  fields >> type >> blob;
  std::ofstream(path) << "[127.0.0.1]:" << port << " " << type << " " << blob << "\n";
}

ExecutorHarness::ExecutorHarness(const std::string& hostKey, const std::string& accessPub,
                                 const std::string& user, int openFileLimit) {
  // The environment may name another build of the harness (a sanitizer build, say).
  const char* other = std::getenv("HALVANE_EXECUTOR_HARNESS");
  std::vector<std::string> argv = {other && *other ? other : HALVANE_EXECUTOR_HARNESS, hostKey, accessPub,
                                   user};
  if (openFileLimit > 0) {
    // prlimit sets the limits and then becomes the harness: the pid stays the harness's.
    const std::string limit = std::to_string(openFileLimit);
    argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"});
  }
  process_ = std::make_unique<TestProcess>(ProcessSpec{.argv = std::move(argv), .name = "executor-harness"});
  // The harness prints its port on the first line once it listens. A failed start throws
  // here, and process_ still stops the child as the half-built harness is taken apart.
  if (process_->waitForOutput("\n", kHarnessStartLimit)) port_ = std::atoi(process_->stdoutText().c_str());
  // port_ is still 0 after a timeout, and atoi also gives 0 for text that is no number, so both
  // end here with the child's error output.
  if (port_ <= 0) throw std::runtime_error("executor harness did not start: " + process_->stderrText());
}

ExecutorHarness::~ExecutorHarness() {
  stop(std::chrono::seconds(5));
}

pid_t ExecutorHarness::pid() const {
  return process_->pid();
}

bool ExecutorHarness::stop(std::chrono::milliseconds limit) {
  // False means the harness outlived the limit and was terminated without further grace. The
  // destructor comes through here too, even after a test's own call.
  process_->sendSignal(SIGTERM);
  if (process_->waitFor(limit)) return true;
  process_->terminate(std::chrono::milliseconds(0));
  return false;
}

std::vector<std::string> SshClient::command(const std::vector<std::string>& extra,
                                            const std::string& remote) const {
  std::vector<std::string> argv = {"/usr/bin/ssh",
                                   "-F",
                                   "/dev/null",
                                   "-p",
                                   std::to_string(port),
                                   "-i",
                                   accessKey,
                                   "-o",
                                   "IdentitiesOnly=yes",
                                   "-o",
                                   "UserKnownHostsFile=" + knownHosts,
                                   "-o",
                                   "GlobalKnownHostsFile=/dev/null",
                                   "-o",
                                   "StrictHostKeyChecking=yes",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "ConnectTimeout=10",
                                   "-l",
                                   user};
  // ssh keeps the first value it gets for an -o setting, so extra can add settings but not
  // override those above.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("127.0.0.1");
  // Without a remote command ssh asks for a login shell, unless extra says otherwise.
  if (!remote.empty()) argv.push_back(remote);
  return argv;
}

}  // namespace halvane::test
