/*
 * Parses the WebSocket frames a server sends and builds the masked ones a client sends. Parsing is
 * a state machine that its caller drives: wanted() gives the size of the next step, feed()
 * collects that many bytes, and headerDone() checks a finished header and switches to a control
 * payload, a data payload or the next header. Data payload bytes bypass feed(): the caller reads
 * them and reports them through tookData(), and the next header can be fed only once none are
 * left. The building functions keep no state, so the caller supplies the mask and the payload
 * offset.
 */
#include "tunnel/websocket_frames.h"

#include <algorithm>
#include <cstring>

namespace halvane {
namespace {

constexpr std::byte kFin{0x80};
constexpr std::byte kReserved{0x70};
constexpr std::byte kMasked{0x80};

Error protocolError(const char* what) {
  return Error(std::string("websocket: ") + what, std::make_error_code(std::errc::protocol_error));
}

std::uint64_t bigEndian(std::span<const std::byte> bytes) {
  std::uint64_t v = 0;
  for (std::byte b : bytes) v = (v << 8) | std::to_integer<std::uint64_t>(b);
  return v;
}

bool isControl(std::uint8_t op) {
  return (op & 0x8) != 0;
}

}  // namespace

// Outside a data payload this is never 0, because feed() leaves each header or control payload
// state as soon as it is full.
std::size_t WsFrameReader::wanted() const {
  if (dataLeft_ > 0) return 0;
  if (inControl_) return controlLength_ - controlHave_;
  return headerNeed_ - headerHave_;
}

void WsFrameReader::tookData(std::uint64_t n) {
  // The clamp keeps the unsigned count from wrapping if n is larger than what is left.
  dataLeft_ -= std::min(n, dataLeft_);
  if (dataLeft_ == 0 && dataFin_) inMessage_ = false;
}

Result<WsFrameReader::Step> WsFrameReader::feed(std::span<const std::byte> bytes) {
  // This bound also keeps both copies below inside header_ and control_.
  if (bytes.size() > wanted()) return Error("websocket: fed past what the frame needs");
  if (inControl_) {
    std::memcpy(control_.data() + controlHave_, bytes.data(), bytes.size());
    controlHave_ += bytes.size();
    if (controlHave_ < controlLength_) return Step::kMore;
    inControl_ = false;
    return Step::kControl;
  }
  std::memcpy(header_.data() + headerHave_, bytes.data(), bytes.size());
  headerHave_ += bytes.size();
  if (headerHave_ < headerNeed_) return Step::kMore;
  // True once per header, since wanted() stops the first stage at two bytes. A second byte of 0x7E
  // raises headerNeed_ to 4, so wanted() then asks for 2 more.
  if (headerHave_ == 2) {
    // A server never masks (RFC 6455, 5.1): a masked frame means it is not the peer we think.
    if ((header_[1] & kMasked) != std::byte{0}) return protocolError("a masked frame from the server");
    const auto length7 = std::to_integer<std::uint8_t>(header_[1] & std::byte{0x7F});
    if (length7 == 126) headerNeed_ = 4;
    if (length7 == 127) headerNeed_ = 10;
    if (headerNeed_ > 2) return Step::kMore;
  }
  return headerDone();
}

Result<WsFrameReader::Step> WsFrameReader::headerDone() {
  const bool fin = (header_[0] & kFin) != std::byte{0};
  const auto op = std::to_integer<std::uint8_t>(header_[0] & std::byte{0x0F});
  std::uint64_t length = std::to_integer<std::uint8_t>(header_[1] & std::byte{0x7F});
  if (headerNeed_ == 4) {
    length = bigEndian({header_.data() + 2, 2});
    if (length < 126) return protocolError("a frame length not in its shortest form");
  } else if (headerNeed_ == 10) {
    length = bigEndian({header_.data() + 2, 8});
    if (length >> 63 != 0) return protocolError("a frame length over 2^63");
    if (length <= 0xFFFF) return protocolError("a frame length not in its shortest form");
  }
  // Only the counters are reset, ready for the next frame; header_ is still read below.
  headerHave_ = 0;
  headerNeed_ = 2;
  // No extension was agreed on, so none of the bits they would use may be set.
  if ((header_[0] & kReserved) != std::byte{0}) return protocolError("reserved bits set");
  // A control frame counts even when it has a payload. The 1024th such frame in a row passes, the
  // 1025th fails.
  framesWithoutData_ = isControl(op) || length == 0 ? framesWithoutData_ + 1 : 0;
  if (framesWithoutData_ > kWsFramesWithoutDataMax)
    return protocolError("too many frames in a row without data");

  if (isControl(op)) {
    if (op > 0xA) return protocolError("an unknown control opcode");
    if (!fin) return protocolError("a fragmented control frame");
    if (length > kWsControlPayloadMax) return protocolError("a control frame over 125 bytes");
    controlOpcode_ = static_cast<WsOpcode>(op);
    controlLength_ = static_cast<std::size_t>(length);
    controlHave_ = 0;
    // An empty control frame is complete already; waiting for its payload would make wanted()
    // return 0.
    inControl_ = controlLength_ > 0;
    return inControl_ ? Step::kMore : Step::kControl;
  }
  if (op > 0x2) return protocolError("an unknown data opcode");
  if (op == 0x0) {
    if (!inMessage_) return protocolError("a continuation with no message to continue");
  } else {
    if (inMessage_) return protocolError("a new message inside an unfinished one");
    inMessage_ = true;
    // Continuations leave text_ alone, so the first frame's type holds for the whole message.
    text_ = op == 0x1;
  }
  dataLeft_ = length;
  dataFin_ = fin;
  // An empty final frame has no payload to report through tookData(), so the message ends here.
  if (dataLeft_ == 0 && fin) inMessage_ = false;
  return Step::kData;
}

// A length of 300 gives FE 01 2C after the first byte, then the four mask bytes: 8 in all.
std::size_t wsClientHeader(WsOpcode op, std::uint64_t length, const WsMask& mask,
                           std::span<std::byte, kWsHeaderMax> out) {
  std::size_t h = 0;
  out[h++] = kFin | static_cast<std::byte>(op);
  if (length < 126) {
    out[h++] = kMasked | static_cast<std::byte>(length);
  } else if (length <= 0xFFFF) {
    out[h++] = kMasked | std::byte{126};
    for (int shift = 8; shift >= 0; shift -= 8) out[h++] = static_cast<std::byte>(length >> shift);
  } else {
    out[h++] = kMasked | std::byte{127};
    for (int shift = 56; shift >= 0; shift -= 8) out[h++] = static_cast<std::byte>(length >> shift);
  }
  std::memcpy(out.data() + h, mask.data(), mask.size());
  return h + mask.size();
}

// With offset 6 the first byte is masked with mask[2], so a payload masked in pieces comes out the
// same as one masked whole.
void maskInto(std::byte* to, std::span<const std::byte> from, const WsMask& mask, std::size_t offset) {
  // Eight bytes at a time: the mask repeats every four, so two copies of it, turned to where the
  // payload stands, make one word.
  std::byte twice[8];
  for (std::size_t k = 0; k < 8; ++k) twice[k] = mask[(offset + k) % 4];
  std::uint64_t word;
  std::memcpy(&word, twice, 8);
  std::size_t i = 0;
  for (; i + 8 <= from.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, from.data() + i, 8);
    v ^= word;
    std::memcpy(to + i, &v, 8);
  }
  for (; i < from.size(); ++i) to[i] = from[i] ^ mask[(offset + i) % 4];
}

// The payload must not lie inside out, because the resize may move its storage.
void appendWsClientFrame(std::vector<std::byte>& out, WsOpcode op, std::span<const std::byte> payload,
                         const WsMask& mask) {
  std::array<std::byte, kWsHeaderMax> header;
  const std::size_t h = wsClientHeader(op, payload.size(), mask, header);
  const std::size_t start = out.size();
  out.resize(start + h + payload.size());
  std::memcpy(out.data() + start, header.data(), h);
  maskInto(out.data() + start + h, payload, mask, 0);
}

// The bytes 03 E8 give 1000; a one-byte payload counts as having no code.
std::optional<std::uint16_t> wsCloseCode(std::span<const std::byte> payload) {
  if (payload.size() < 2) return std::nullopt;
  return static_cast<std::uint16_t>(bigEndian(payload.first(2)));
}

}  // namespace halvane
