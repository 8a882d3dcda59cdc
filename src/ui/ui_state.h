#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/runtime_config.h"
#include "service/management.h"

namespace halvane {

// The one shared record behind the local web UI: what the page shows, and what the request
// handlers need to coordinate. Every field after mu is guarded by it; mu is never held
// across a slow call (pairing, a management request, the folder dialog, the connector).
struct connectorUIState {
  connectorUIState(std::string dir, std::string api) : configDir(std::move(dir)), apiURL(std::move(api)) {}

  // Appends one line, prefixed with the local time, and keeps the newest lines only. The
  // caller holds mu.
  void appendLogLocked(std::string_view line);
  // The status callback handed to the connector: any thread may call it.
  void notify(const std::string& line);
  // What api/state returns; a copy, so it can be encoded after mu is released.
  nlohmann::json publicState() const;
  // After a clear that failed part-way: cfg becomes what the files still hold (the device if
  // they still load, otherwise none), so that the page shows what is on disk. The caller
  // holds mu.
  void rereadSavedDeviceLocked();

  const std::string configDir;
  const std::string apiURL;

  mutable std::mutex mu;
  // The device's configuration; null means not paired. Never changed in place: a change
  // stores a new record, so a handler that took the pointer reads it without the lock.
  std::shared_ptr<const runtimeConfig> cfg;
  // Stops the running connector task; empty when none runs.
  std::function<void()> cancel;
  bool running = false;
  bool connected = false;
  bool busy = false;
  std::string status = "等待连接";
  std::string errorText;
  std::deque<std::string> logs;
  std::shared_ptr<const pairedWorkspace> workspace;
  bool resumeOnClose = false;
  // Which connector task is the current one. A task that was cancelled by clear may still be
  // winding down when the next one starts; only the current task may report its end.
  std::uint64_t task = 0;
};

// Creates the record and examines the saved configuration: a loadable one stops the
// background connector of this directory and is taken over; one without a management token
// (an older release's pairing) is removed.
std::shared_ptr<connectorUIState> newConnectorUIState(const std::string& configDir,
                                                      const std::string& apiURL);

// One log entry: "HH:MM:SS", two spaces, the line.
std::string uiLogEntry(const std::tm& localTime, std::string_view line);

// Whether the page shows the device as connected after a status line: a line that begins
// with "连接成功" connects; one that contains "中断", "失败" or "断开" disconnects; any other
// keeps the current value.
bool connectedAfterLine(bool current, std::string_view line);

}  // namespace halvane
