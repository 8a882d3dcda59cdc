#pragma once

// The client's side of WebSocket framing for the tunnel, without any I/O: the server's frames
// are taken apart as their bytes arrive, ours are built with their mask. The reader asks for the
// exact number of bytes its next step needs, so that a data frame's payload can go straight from
// the TLS layer into the SSH library's buffer, with no copy of ours in between.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace halvane {

enum class WsOpcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// A control frame's payload is at most this long, and it is never fragmented.
inline constexpr std::size_t kWsControlPayloadMax = 125;
// The longest frame header: two bytes, a 64-bit length and a mask.
inline constexpr std::size_t kWsHeaderMax = 14;
// Frames in a row that carry no data (control frames, empty data frames). They cost work but
// bring nothing; a service has no reason to send many, and a stream of them would keep the
// reader busy for as long as the peer liked.
inline constexpr std::size_t kWsFramesWithoutDataMax = 1024;

using WsMask = std::array<std::byte, 4>;

class WsFrameReader {
 public:
  // What the bytes fed so far completed.
  enum class Step {
    kMore,     // nothing whole yet: feed wanted() more bytes
    kData,     // a data frame's header: its payload (dataLeft() bytes) comes next
    kControl,  // a ping, pong or close frame, whole: controlOpcode() and controlPayload()
  };

  // How many bytes the next feed() needs, 0 while a data frame's payload is being read.
  std::size_t wanted() const;
  // Takes at most wanted() bytes. A frame the protocol forbids a server to send (masked, with
  // reserved bits, an unknown opcode, a control frame that is fragmented or too long, a length
  // that is not the shortest form, a continuation with no message to continue, a new message
  // inside another, more than kWsFramesWithoutDataMax frames in a row without data) is an
  // error; after one the reader must not be used again.
  Result<Step> feed(std::span<const std::byte> bytes);

  // Payload bytes of the current data frame still to come; the caller reads them itself.
  std::uint64_t dataLeft() const { return dataLeft_; }
  void tookData(std::uint64_t n);
  // Whether the message the current (or last) data frame belongs to is a text message.
  bool textMessage() const { return text_; }
  // Whether the last data frame read whole was its message's final one.
  bool messageDone() const { return !inMessage_; }

  WsOpcode controlOpcode() const { return controlOpcode_; }
  std::span<const std::byte> controlPayload() const { return {control_.data(), controlLength_}; }

 private:
  Result<Step> headerDone();

  // The header as it arrives; for a control frame its payload follows in control_.
  std::array<std::byte, kWsHeaderMax> header_{};
  std::size_t headerHave_ = 0;
  std::size_t headerNeed_ = 2;
  bool inControl_ = false;
  WsOpcode controlOpcode_ = WsOpcode::kPing;
  std::array<std::byte, kWsControlPayloadMax> control_{};
  std::size_t controlLength_ = 0;
  std::size_t controlHave_ = 0;

  std::size_t framesWithoutData_ = 0;
  std::uint64_t dataLeft_ = 0;
  bool dataFin_ = false;
  bool inMessage_ = false;
  bool text_ = false;
};

// The header of one final client frame of length payload bytes; returns how many of out it used.
std::size_t wsClientHeader(WsOpcode op, std::uint64_t length, const WsMask& mask,
                           std::span<std::byte, kWsHeaderMax> out);
// Writes from masked to `to`, for payload bytes that start offset bytes into their frame.
void maskInto(std::byte* to, std::span<const std::byte> from, const WsMask& mask, std::size_t offset);
// Appends one final client frame: the header, then the payload masked with mask.
void appendWsClientFrame(std::vector<std::byte>& out, WsOpcode op, std::span<const std::byte> payload,
                         const WsMask& mask);

// The status code of a close frame's payload, if it has one.
std::optional<std::uint16_t> wsCloseCode(std::span<const std::byte> payload);

}  // namespace halvane
