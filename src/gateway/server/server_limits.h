#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "gateway/protocol/relay_limits.h"

namespace halvane {

// The fixed numbers of the gateway's serving side (the protocol's ports and labels are in
// constants.h, the tunnel relay handshake's sizes and times in relay_limits.h, which both
// sides use). The limits on unauthenticated peers are ours and change nothing on the wire.

// The gateway's TCP connect to the tunnel server (core's dialer, on a thread of its own).
// The handshake's deadline, which covers the connect too, may end it sooner.
inline constexpr std::chrono::seconds kRelayUpstreamConnectTimeout{12};
// Upstream dials at once, one thread each; a proven connection beyond them is closed.
inline constexpr std::size_t kMaxRelayUpstreamDials = 32;
// Each direction of a relayed connection moves through a pipe of this size with splice(2):
// large enough that one system call carries a full socket buffer, small enough that many
// relayed tunnels stay within the unprivileged pipe allowance.
inline constexpr std::size_t kRelayPipeBytes = 256 * 1024;
// Splice rounds a direction takes before it lets the other connections of the event loop run.
inline constexpr int kRelayRoundsPerTurn = 16;

// The API relay.
inline constexpr std::chrono::seconds kAPIHeaderTimeout{5};
inline constexpr std::size_t kAPIHeaderLimitBytes = 16 * 1024;
inline constexpr std::size_t kAPIRequestBodyLimitBytes = 262144;
inline constexpr std::chrono::seconds kAPIUpstreamTimeout{30};
inline constexpr std::size_t kAPIUpstreamReplyLimitBytes = 131072;
// A request's body, once its header is in: the largest one a client may send crosses even a
// slow Wi-Fi in a few seconds, and until it is whole the connection holds a place of the cap.
inline constexpr std::chrono::seconds kAPIBodyTimeout{10};
// Writing an answer: a peer that never reads it must not hold its connection forever.
inline constexpr std::chrono::seconds kAPIWriteTimeout{30};
// After refusing a body that is too large, what the client still sends is read and dropped
// for this long (and up to this much), so that its writes complete and it reads the answer;
// closing at once would reset the connection before the answer is read.
inline constexpr std::chrono::seconds kAPILingerTime{5};
inline constexpr std::size_t kAPILingerLimitBytes = 1024 * 1024;
// Calls waiting for the service at once, each on a thread of its own for up to the upstream
// time limit; a call beyond this is answered 503 at once rather than queued.
inline constexpr std::size_t kMaxForwardedCalls = 32;
// Envelopes cross the LAN in clear HTTP, so a peer can record one and send it again; each
// envelope opens once. Its nonce is remembered this long, and at most this many nonces (a
// client of ours makes a handful of calls an hour; a repeat after the memory ends opens once
// more, then again not for as long).
inline constexpr std::chrono::hours kAPIReplayMemory{1};
inline constexpr std::size_t kAPIReplayNonces = 4096;

// Discovery: each proven request is answered once per nonce (a search sends its one request
// to the broadcast and the multicast address, and needs one answer), and the responder sends
// at most this many answers a second with this burst. An answer is larger than the request
// and goes wherever the request's sender address says, so without a bound a peer replaying a
// recorded request under a forged address could aim the gateway's answers at another host.
inline constexpr std::chrono::minutes kDiscoveryReplayMemory{10};
inline constexpr std::size_t kDiscoveryReplayNonces = 4096;
inline constexpr double kDiscoveryAnswersPerSecond = 8;
inline constexpr double kDiscoveryAnswerBurst = 16;

// Connections that have not proven the code: a relay handshake, or an API connection that
// has not yet delivered a call sealed with the code. A new connection beyond the cap
// closes the oldest such one at once: a LAN peer that opens connections and lets them
// idle cannot lock out a client that knows the code, whose own connection is always the
// newest. Proven connections are never counted.
inline constexpr std::size_t kMaxPendingRelayConnections = 128;
inline constexpr std::size_t kMaxPendingAPIConnections = 128;

// Wrong proofs of the code (a tunnel relay handshake whose proof does not match, an API
// envelope that does not open, a discovery request whose proof does not check), counted
// per IPv4 address. The protocol has no key exchange, so the code is all that guards the
// gateway, and each wrong proof answered is one guess of it. Failures up to
// kFreeProofFailures are answered at once (a user who mistyped the code a few times); from
// that one on, the address is refused at once, without its proof being looked at, for a
// back-off that starts at kProofBackoffFirst and doubles with each further failure up to
// kProofBackoffLongest; at kProofLockoutFailures it is refused for kProofLockoutTime. One
// failure is forgiven for every kProofFailureDecay without another (slower than the longest
// back-off, so that guessing at the back-off's pace still ends in the lockout), and a proof
// that checks out forgives them all. At most kProofFailureAddresses addresses are tracked,
// the one whose last failure is oldest giving way to a newcomer. A peer at another address
// is never slowed by them.
inline constexpr int kFreeProofFailures = 5;
inline constexpr std::chrono::seconds kProofBackoffFirst{1};
inline constexpr std::chrono::seconds kProofBackoffLongest{60};
inline constexpr int kProofLockoutFailures = 20;
inline constexpr std::chrono::minutes kProofLockoutTime{15};
inline constexpr std::chrono::minutes kProofFailureDecay{10};
inline constexpr std::size_t kProofFailureAddresses = 1024;

// A gateway code estimated below this many bits (gateway::codeStrengthBits) is accepted
// with a warning: a recorded discovery request lets its holder try codes offline at the
// speed of SHA-256, where no limit of ours reaches. Ten random letters and digits are about
// 51 bits, sixteen digits 53.
inline constexpr int kStrongCodeBits = 50;

}  // namespace halvane
