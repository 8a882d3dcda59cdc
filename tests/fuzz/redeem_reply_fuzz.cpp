// The service's reply to "/redeem", decoded whatever the status: never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)halvane::decodePairingResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
