#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace halvane {

// TCP connect, proxy CONNECT, TLS and the HTTP upgrade together; the run's stop ends it sooner.
inline constexpr auto kWebSocketOpenTimeout = std::chrono::seconds{12};
// The wait for the service's readiness message. Without a limit a service that upgraded and then
// said nothing would hold the run loop forever, since TCP keep-alive only notices a vanished peer.
inline constexpr auto kWebSocketReadyTimeout = std::chrono::seconds{12};

// How much of a refused upgrade's body reaches the error line.
inline constexpr std::size_t kRefusalBodyLimitBytes = 1024;
// How much of the first message is read to compare it with the readiness word.
inline constexpr std::size_t kReadyMessageLimitBytes = 128;
inline constexpr const char* kReadyMessage = "connected";

// The most of the SSH library's output that one binary message carries. Large messages keep the
// per message cost (frame header, mask, TLS record split) small next to bulk transfers.
inline constexpr std::size_t kWebSocketMessageBytes = 256 * 1024;
// The service's answer to the upgrade: its header, and the body of a refusal.
inline constexpr std::uint32_t kUpgradeAnswerHeaderLimitBytes = 16 * 1024;
inline constexpr std::uint64_t kUpgradeAnswerBodyLimitBytes = 64 * 1024;
// One receive from the TLS connection's socket: many records per system call in a bulk transfer.
inline constexpr std::size_t kTLSReceiveBytes = 256 * 1024;
// The largest TLS record payload: writes are cut into records of this size.
inline constexpr std::size_t kTLSRecordBytes = 16 * 1024;

inline constexpr std::uint16_t kWssDefaultPort = 443;
// A proxy URL without a port means this one, as curl (and so the API client) assumes.
inline constexpr std::uint16_t kHTTPProxyDefaultPort = 1080;
// The proxy's CONNECT answer header; more than this is not a proxy we can talk to.
inline constexpr std::uint32_t kProxyAnswerHeaderLimitBytes = 16 * 1024;

inline constexpr const char* kDeviceHeader = "X-Pellum-Connector-Device";
inline constexpr const char* kTokenHeader = "X-Pellum-Connector-Token";
inline constexpr const char* kWebSocketUserAgent = "Halvane-Connector";

}  // namespace halvane
