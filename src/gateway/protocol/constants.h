#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The fixed numbers and labels of the LAN gateway protocol. Every peer (the phone app, a
// connector serving as gateway, a connector using one) must use exactly these values:
// changing a label or a port breaks every exchange with a peer that was not changed too.
namespace halvane::gateway {

// SHA-256 over this label (its final zero byte included) and the normalised code gives the
// gateway key. 25 bytes: 24 ASCII characters and one zero byte.
inline constexpr std::string_view kKeyLabel{"halvane-lan-gateway-key1\0", 25};

// Additional authenticated data of every sealed envelope; authenticated, never sent.
inline constexpr std::string_view kEnvelopeAAD = "HVG1";
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kGCMNonceBytes = 12;
inline constexpr std::size_t kGCMTagBytes = 16;
inline constexpr std::size_t kProofBytes = 32;

// The magic value of discovery datagrams and the labels their proofs start with.
inline constexpr std::string_view kMagic = "HVG1";
inline constexpr std::string_view kDiscoveryRequestLabel = "HVG1DISC?";
inline constexpr std::string_view kDiscoveryResponseLabel = "HVG1DISC!";
inline constexpr std::size_t kDiscoveryNonceBytes = 18;

// Ports of the protocol: discovery (UDP), the RPC relay and the tunnel relay (TCP).
inline constexpr std::uint16_t kDiscoveryPort = 32145;
inline constexpr std::uint16_t kDefaultAPIPort = 32146;
inline constexpr std::uint16_t kDefaultTunnelPort = 32147;

// Where a search sends its request: the limited broadcast and the mDNS multicast group.
inline constexpr std::string_view kDiscoveryBroadcastAddress = "255.255.255.255";
inline constexpr std::string_view kDiscoveryMulticastAddress = "224.0.0.251";

// Discovery datagrams are read into a buffer of this size; a longer one is cut and then
// fails to decode, so a LAN peer can never make a reader allocate more.
inline constexpr std::size_t kDatagramBufferBytes = 2048;
inline constexpr int kDiscoverySendBufferBytes = 4096;
inline constexpr std::chrono::seconds kDiscoveryWindow{3};
// The entry's and the web UI's search: the context ends this long after the call.
inline constexpr std::chrono::seconds kSearchTimeout{4};
// Codes shorter than this (after normalisation) are refused by discovery and the gateway.
inline constexpr std::size_t kMinCodeBytes = 6;

// RPC relay client: the request body read from the service call, and the gateway's answer.
inline constexpr std::size_t kRPCRequestBodyLimitBytes = 131072;
inline constexpr std::size_t kRPCResponseBodyLimitBytes = 262144;
// The client's memory of the envelope nonces it has sealed or opened, by which it refuses an
// answer sent again: a connector makes a handful of calls an hour, so this many cover weeks
// of a run, and the memory lasts the process's life in practice.
inline constexpr std::size_t kUsedNoncesRemembered = 4096;
inline constexpr std::chrono::hours kUsedNonceMemory{24 * 365};

}  // namespace halvane::gateway
