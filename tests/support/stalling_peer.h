#pragma once

// A loopback TCP peer that accepts and then stalls: it reads whatever arrives and never
// answers (or answers only the first bytes of a reply, so that the other side is caught in
// the middle of reading it). The connections stay open until the peer is destroyed.

#include <atomic>
#include <string>
#include <thread>

#include "platform/wake_fd.h"
#include "test_run.h"

namespace halvane::test {

struct StallingPeerOptions {
  // Connections that are closed at once after accept, before the peer starts stalling
  // (to make an earlier exchange fail fast, for example).
  int closeFirst = 0;
  // Sent once after the first bytes arrive on a stalled connection.
  std::string partialReply{};
};

class StallingPeer {
 public:
  explicit StallingPeer(StallingPeerOptions options = {});
  ~StallingPeer();
  StallingPeer(const StallingPeer&) = delete;
  StallingPeer& operator=(const StallingPeer&) = delete;

  int port() const { return port_; }
  // Connections accepted so far, the closed ones included.
  int accepted() const { return accepted_.load(); }
  // Held connections that sent at least one byte.
  int talking() const { return talking_.load(); }

 private:
  void serve(int listener);

  StallingPeerOptions options_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> talking_{0};
  WakeFd quit_ = halvane::test::wakeFdOrThrow();
  std::thread thread_;
};

}  // namespace halvane::test
