// The WebSocket framing the tunnel speaks with the service: what the reader accepts from a
// server, what it refuses, and the frames we send.
#include "tunnel/websocket_frames.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace halvane {
namespace {

std::vector<std::byte> bytes(const std::string& s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

// Reads a whole stream of frames byte by byte, as the transport would: the data messages it
// carried (their payloads, a '|' after each message's end), the control frames ("<9:hi>" for
// a ping), and the error that stopped it.
std::string readAll(const std::string& wire) {
  WsFrameReader reader;
  std::string out;
  auto in = bytes(wire);
  std::size_t at = 0;
  while (at < in.size()) {
    if (reader.dataLeft() > 0) {
      out += static_cast<char>(in[at++]);
      reader.tookData(1);
      if (reader.dataLeft() == 0 && reader.messageDone()) out += '|';
      continue;
    }
    auto step = reader.feed(std::span(in).subspan(at, 1));
    ++at;
    if (!step) return out + "error: " + step.error().message();
    if (*step == WsFrameReader::Step::kData && reader.dataLeft() == 0 && reader.messageDone()) out += '|';
    if (*step == WsFrameReader::Step::kControl) {
      auto payload = reader.controlPayload();
      out += "<" + std::to_string(static_cast<int>(reader.controlOpcode())) + ":" +
             std::string(reinterpret_cast<const char*>(payload.data()), payload.size()) + ">";
    }
  }
  return out;
}

// A frame's bytes: its header, given as numbers, then its payload.
std::string frame(std::initializer_list<int> head, const std::string& payload = "") {
  std::string out;
  for (int b : head) out += static_cast<char>(b);
  return out + payload;
}

TEST(WebSocketFrames, TheReaderTakesWhatAServerMaySendAndRefusesTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {frame({0x82, 0x03}, "abc"), "abc|"},
      {frame({0x82, 0x00}), "|"},
      {frame({0x82, 0x7e, 0x01, 0x2c}, std::string(300, 'z')), std::string(300, 'z') + "|"},
      {frame({0x82, 0x7f, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}, std::string(70000, 'w')),
       std::string(70000, 'w') + "|"},
      // Fragments, with a ping between them and an empty last one.
      {frame({0x02, 0x02}, "ab") + frame({0x89, 0x02}, "hi") + frame({0x00, 0x01}, "c") + frame({0x80, 0x00}),
       "ab<9:hi>c|"},
      {frame({0x81, 0x02}, "ok"), "ok|"},
      {frame({0x88, 0x02, 0x03, 0xe9}), "<8:\x03\xe9>"},
      {frame({0x8a, 0x00}), "<10:>"},
      {frame({0x82, 0x81}, "abcdx"), "error: websocket: a masked frame from the server"},
      {frame({0xc2, 0x01}, "x"), "error: websocket: reserved bits set"},
      {frame({0x83, 0x00}), "error: websocket: an unknown data opcode"},
      {frame({0x8b, 0x00}), "error: websocket: an unknown control opcode"},
      {frame({0x09, 0x00}), "error: websocket: a fragmented control frame"},
      {frame({0x89, 0x7e, 0x00, 0x7e}), "error: websocket: a control frame over 125 bytes"},
      {frame({0x82, 0x7e, 0x00, 0x05}), "error: websocket: a frame length not in its shortest form"},
      {frame({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0xff, 0xff}),
       "error: websocket: a frame length not in its shortest form"},
      {frame({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}), "error: websocket: a frame length over 2^63"},
      {frame({0x80, 0x01}, "x"), "error: websocket: a continuation with no message to continue"},
      {frame({0x02, 0x01}, "a") + frame({0x82, 0x01}, "b"),
       "aerror: websocket: a new message inside an unfinished one"},
  };
  for (const auto& [wire, want] : cases) EXPECT_EQ(readAll(wire), want) << testing::PrintToString(wire);
}

// Frames without data (pings, empty fragments) cost work and bring nothing: a stream of them
// must end rather than keep the reader busy for as long as the peer likes.
TEST(WebSocketFrames, AStreamOfFramesWithoutDataEnds) {
  std::string pings, expected;
  for (std::size_t i = 0; i < kWsFramesWithoutDataMax; ++i) {
    pings += frame({0x89, 0x00});
    expected += "<9:>";
  }
  // Data in between starts the count again.
  EXPECT_EQ(readAll(pings + frame({0x82, 0x01}, "x") + pings), expected + "x|" + expected);
  EXPECT_EQ(readAll(pings + frame({0x02, 0x00})),
            expected + "error: websocket: too many frames in a row without data");
  EXPECT_EQ(readAll(pings + frame({0x89, 0x00})),
            expected + "error: websocket: too many frames in a row without data");
}

TEST(WebSocketFrames, TheReaderAsksForExactlyWhatItsNextStepNeeds) {
  WsFrameReader reader;
  EXPECT_EQ(reader.wanted(), 2u);
  auto wire = bytes(std::string("\x82\x7e\x01\x00", 4));
  ASSERT_EQ(*reader.feed(std::span(wire).first(2)), WsFrameReader::Step::kMore);
  EXPECT_EQ(reader.wanted(), 2u);  // the 16-bit length
  ASSERT_EQ(*reader.feed(std::span(wire).subspan(2)), WsFrameReader::Step::kData);
  EXPECT_EQ(reader.dataLeft(), 256u);
  EXPECT_EQ(reader.wanted(), 0u);  // the payload is the caller's to read
  reader.tookData(256);
  EXPECT_EQ(reader.wanted(), 2u);
  // More than the step needs is refused rather than lost.
  auto three = bytes("abc");
  EXPECT_FALSE(reader.feed(three).ok());
}

TEST(WebSocketFrames, OurFramesAreFinalMaskedAndInTheShortestLengthForm) {
  const WsMask mask{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  for (std::size_t n : {0u, 5u, 125u, 126u, 65535u, 65536u, 300000u}) {
    SCOPED_TRACE(n);
    std::vector<std::byte> payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::byte>(i * 31);
    std::vector<std::byte> frame;
    appendWsClientFrame(frame, WsOpcode::kBinary, payload, mask);
    const std::size_t header = n < 126 ? 6 : n <= 0xFFFF ? 8 : 14;
    ASSERT_EQ(frame.size(), header + n);
    EXPECT_EQ(frame[0], std::byte{0x82});
    EXPECT_EQ(frame[1] & std::byte{0x80}, std::byte{0x80});
    const auto length7 = std::to_integer<int>(frame[1] & std::byte{0x7f});
    EXPECT_EQ(length7, n < 126 ? static_cast<int>(n) : n <= 0xFFFF ? 126 : 127);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(frame[header - 4 + i], mask[i]);
    bool same = true;
    for (std::size_t i = 0; i < n; ++i) same &= (frame[header + i] ^ mask[i % 4]) == payload[i];
    EXPECT_TRUE(same);
  }
}

TEST(WebSocketFrames, ACloseFramesCodeIsReadWhenItHasOne) {
  EXPECT_EQ(wsCloseCode(bytes(std::string("\x03\xe9"
                                          "bye",
                                          5))),
            1001);
  EXPECT_EQ(wsCloseCode(bytes("")), std::nullopt);
  EXPECT_EQ(wsCloseCode(bytes("\x03")), std::nullopt);
}

}  // namespace
}  // namespace halvane
