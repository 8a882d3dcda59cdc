// A discovery datagram as either side reads it: never crash, never accept a datagram longer
// than the receive buffer whole, and whatever decodes must encode and decode to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gateway/protocol/constants.h"
#include "gateway/protocol/discovery_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvane::gateway;
  // The sockets read into a buffer of this size; the rest of a longer datagram is cut.
  std::string_view datagram(reinterpret_cast<const char*>(data),
                            size < kDatagramBufferBytes ? size : kDatagramBufferBytes);
  if (auto req = decodeDiscoveryRequest(datagram)) {
    auto again = decodeDiscoveryRequest(encodeDiscoveryRequest(*req));
    if (!again || again->Magic != req->Magic || again->Nonce != req->Nonce || again->Proof != req->Proof)
      std::abort();
  }
  if (auto resp = decodeDiscoveryResponse(datagram)) {
    auto again = decodeDiscoveryResponse(encodeDiscoveryResponse(*resp));
    if (!again || again->APIPort != resp->APIPort || again->DeviceID != resp->DeviceID ||
        again->Name != resp->Name || again->Nonce != resp->Nonce || again->Proof != resp->Proof ||
        again->TunnelPort != resp->TunnelPort) {
      std::abort();
    }
  }
  return 0;
}
