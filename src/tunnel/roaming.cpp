#include "tunnel/roaming.h"

#include "core/log.h"

namespace halvane {

std::vector<NetworkEvent> RoamingState::readChanges() {
  if (!watch) return {};
  auto events = watch->read();
  if (events) return std::move(*events);
  logf("网络变化监视失效：%v", events.error());
  watch.reset();
  return {};
}

}  // namespace halvane
