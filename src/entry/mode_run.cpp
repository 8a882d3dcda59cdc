// The terminal run: the connector until the first interrupt or termination signal.
#include <thread>

#include "autostart/run_lock.h"
#include "connector/lan_gateway.h"
#include "connector/run.h"
#include "connector/signal_stop.h"
#include "entry/modes.h"
#include "platform/termination_signals.h"

namespace halvane {

Status runMode(const EntryContext& ectx, const runtimeConfig& saved) {
  // Before any thread of the run starts. They stay blocked to the end of the process: a
  // signal that arrives after the watch is gone then cannot turn the normal end (status 0)
  // into a death by signal.
  blockTerminationSignals();

  // Background mode took it already, before its pid file. A pairing kept only in memory
  // needs none: no other run can hold its device, and its folder may not even exist.
  ConnectorRunLock ownLock;
  if (!ectx.runLock && saved.Saved) {
    auto lock = acquireConnectorRunLock(ectx.configDir);
    if (!lock)
      return isRunLockHeld(lock.error()) ? lock.error() : Error::wrap("无法取得连接器运行锁：", lock.error());
    ownLock = std::move(*lock);
  }

  auto created = RunContext::create();
  if (!created) return Error::wrap("连接器运行失败：", created.error());
  RunContext& run = **created;
  auto watch = SignalStop::start(run);
  if (!watch) return Error::wrap("连接器运行失败：", watch.error());
  // Declared after the run and its watch: joined (at the run's end) before either goes.
  std::jthread gateway;
  runtimeConfig cfg = saved;
  if (ectx.options.lanGateway) {
    auto started = startLANGatewayBeside(run, ectx.configDir, ectx.status, saved, ectx.options.gatewayCode,
                                         ectx.options.api, gateway);
    if (!started) {
      run.stop();
      return started.error();
    }
    cfg = std::move(*started);
  }
  auto result = saved.Saved
                    ? runConnector(run, ectx.configDir, recordingRunStatus(ectx.configDir, ectx.status), cfg)
                    : runConnector(run, ectx.configDir, ectx.status, cfg);
  if (saved.Saved) removeRunStatus(ectx.configDir);
  // After a signal, whatever the run returned on its way out is not a failure.
  if (!result && !run.stopped()) {
    run.stop();
    return Error::wrap("连接器运行失败：", result.error());
  }
  run.stop();
  return {};
}

}  // namespace halvane
