// The service's WebSocket frames as the tunnel reads them, a byte stream taken apart in the steps
// the transport takes: never crash, never ask for more than one header or control payload at a
// time, and stop at the first error. The same bytes as the payload of one of our frames must
// come back unmasked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "tunnel/websocket_frames.h"

using halvane::WsFrameReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);

  WsFrameReader reader;
  std::size_t at = 0;
  while (at < in.size()) {
    if (std::uint64_t left = reader.dataLeft(); left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size() - at));
      reader.tookData(n);
      at += n;
      continue;
    }
    const std::size_t want = reader.wanted();
    if (want == 0 || want > halvane::kWsControlPayloadMax) std::abort();
    // Fed in two pieces, as bytes come in from the network.
    const std::size_t n = std::min(want, in.size() - at);
    const std::size_t first = n / 2;
    auto step = reader.feed(in.subspan(at, first));
    if (step && *step == WsFrameReader::Step::kMore)
      step = reader.feed(in.subspan(at + first, n - first));
    else if (step)
      std::abort();  // half of what was asked cannot complete a step
    at += n;
    if (!step) break;
    if (*step == WsFrameReader::Step::kControl &&
        reader.controlPayload().size() > halvane::kWsControlPayloadMax)
      std::abort();
  }

  const halvane::WsMask mask{std::byte{0x12}, std::byte{0x34}, std::byte{0x56}, std::byte{0x78}};
  std::vector<std::byte> frame;
  halvane::appendWsClientFrame(frame, halvane::WsOpcode::kBinary, in, mask);
  const std::size_t header = size < 126 ? 6 : size <= 0xFFFF ? 8 : 14;
  if (frame.size() != header + size) std::abort();
  for (std::size_t i = 0; i < size; ++i)
    if ((frame[header + i] ^ mask[i % 4]) != in[i]) std::abort();
  return 0;
}
