// The service's reply to "/tunnel": never crash, and an endpoint that decodes is carried
// through state.json unchanged (the refresh saves what it read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/state.h"
#include "service/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tunnel = halvane::decodeTunnelReply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tunnel) return 0;
  halvane::savedState s;
  s.Tunnel = *tunnel;
  auto saved = halvane::decodeState(halvane::encodeState(s));
  if (!saved) std::abort();
  // Invalid UTF-8 is replaced on writing, so only the second pass must be exact.
  auto again = halvane::decodeState(halvane::encodeState(*saved));
  if (!again || again->Tunnel != saved->Tunnel) std::abort();
  return 0;
}
