#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace halvane::test {
namespace {

constexpr const char* kPrefix = "hvt";
constexpr const char* kNetnsDir = "/run/netns";
constexpr auto kIpTimeout = std::chrono::seconds(30);

std::atomic<int> networkCounter{0};

// Runs `ip [-n NS] -batch -` with the commands on standard input; -force carries on after a failed
// line, as clean-up needs.
CommandResult runIpBatch(const std::string& ns, const std::string& commands, bool force) {
  ProcessSpec launch;
  launch.argv = {"ip"};
  if (!ns.empty()) launch.argv.insert(launch.argv.end(), {"-n", ns});
  if (force) launch.argv.push_back("-force");
  launch.argv.insert(launch.argv.end(), {"-batch", "-"});
  launch.stdinText = commands;
  launch.name = "ip-batch";
  return runCommand(std::move(launch), kIpTimeout);
}

// Namespaces of earlier test processes that were killed before their clean-up ran.
void removeOrphans() {
  std::error_code ec;
  std::string batch;
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    std::string name = entry.path().filename();
    if (name.rfind(kPrefix, 0) != 0) continue;
    pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kPrefix)));
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    batch += "netns del " + name + "\n";
  }
  if (!batch.empty()) runIpBatch("", batch, true);
}

}  // namespace

ThreadInNamespace::ThreadInNamespace(const std::string& name)
    : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  UniqueFd ns(::open((std::string(kNetnsDir) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (home_ < 0 || !ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
    int err = errno;
    if (home_ >= 0) ::close(home_);
    throw std::runtime_error("cannot enter network namespace " + name + ": " + std::strerror(err));
  }
}

ThreadInNamespace::~ThreadInNamespace() {
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

TestNetwork::TestNetwork(int hosts) {
  if (hosts < 1 || hosts > 200) throw std::invalid_argument("TestNetwork: 1 to 200 hosts");
  removeOrphans();
  const std::string base =
      std::string(kPrefix) + std::to_string(::getpid()) + "n" + std::to_string(networkCounter++);
  switch_ = base + "sw";
  for (int i = 0; i < hosts; ++i) names_.push_back(base + "h" + std::to_string(i));

  // ip's batch mode takes no per-line namespace, so each namespace gets a batch of its own.
  std::vector<std::pair<std::string, std::string>> batches;  // (namespace or "" for this one, commands)
  std::ostringstream root;
  std::ostringstream sw;
  root << "netns add " << switch_ << "\n";
  sw << "link add br0 type bridge\nlink set br0 up\n";
  for (int i = 0; i < hosts; ++i) {
    const std::string& ns = names_[static_cast<size_t>(i)];
    root << "netns add " << ns << "\n"
         << "link add " << kInterface << " netns " << ns << " type veth peer name p" << i << " netns "
         << switch_ << "\n";
    sw << "link set p" << i << " master br0 up\n";
    std::ostringstream host;
    host << "link set lo up\n"
         << "addr add " << address(i) << "/24 dev " << kInterface << "\n"
         << "link set " << kInterface
         << " up\n"
         // Without these the kernel has no way out for the limited broadcast or multicast
         // (there is no default route) and sendto fails with "Network is unreachable".
         << "route add 255.255.255.255/32 dev " << kInterface << "\n"
         << "route add 224.0.0.0/4 dev " << kInterface << "\n";
    batches.emplace_back(ns, host.str());
  }
  batches.insert(batches.begin(), {{"", root.str()}, {switch_, sw.str()}});
  CommandResult made;
  made.status = 0;
  for (const auto& [ns, commands] : batches) {
    made = runIpBatch(ns, commands, false);
    if (made.status != 0) break;
  }
  if (made.status != 0) {
    std::string why = made.err.empty() ? made.out : made.err;
    // Whatever part was made goes again before the failure is reported.
    removeAll();
    throw std::runtime_error(
        "cannot create the test's network namespaces (this needs root and `ip netns`): " + why);
  }
}

TestNetwork::~TestNetwork() {
  removeAll();
}

void TestNetwork::removeAll() noexcept try {
  std::string batch;
  for (const auto& ns : names_) batch += "netns del " + ns + "\n";
  if (!switch_.empty()) batch += "netns del " + switch_ + "\n";
  names_.clear();
  switch_.clear();
  // Deleting a namespace takes its end of every veth pair with it, and so the pair.
  if (!batch.empty()) runIpBatch("", batch, true);
} catch (...) {
  // A destructor must not throw; what is left is removed as an orphan by a later run.
}

std::string TestNetwork::address(int host) const {
  return "10.77.0." + std::to_string(host + 1);
}

ProcessSpec TestNetwork::inside(int host, ProcessSpec launch) const {
  std::vector<std::string> argv = {"ip", "netns", "exec", name(host)};
  argv.insert(argv.end(), launch.argv.begin(), launch.argv.end());
  launch.argv = std::move(argv);
  return launch;
}

void TestNetwork::runIn(int host, const std::function<void()>& fn) const {
  const std::string path = std::string(kNetnsDir) + "/" + name(host);
  std::exception_ptr failure;
  // A thread of its own: setns changes only the calling thread's namespace, and the
  // test's own thread must stay where it was.
  std::thread worker([&] {
    try {
      UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
        throw std::runtime_error("cannot enter network namespace " + path + ": " + std::strerror(errno));
      }
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

void TestNetwork::ip(int host, const std::string& commands) const {
  CommandResult r = runIpBatch(name(host), commands, false);
  if (r.status != 0) throw std::runtime_error("ip -batch in " + name(host) + ": " + r.err + r.out);
}

void TestNetwork::setLinkUp(int host, bool up) const {
  CommandResult r =
      runIpBatch(name(host), std::string("link set ") + kInterface + (up ? " up\n" : " down\n"), false);
  if (r.status != 0) throw std::runtime_error("ip link set " + std::string(kInterface) + ": " + r.err);
}

}  // namespace halvane::test
