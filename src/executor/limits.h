#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace halvane {

// What the executor listens on: loopback only, the port the system picks. The
// service reaches it solely through the tunnel, which dials this address.
inline constexpr const char* kExecutorListenHost = "127.0.0.1";

// The identification after "SSH-2.0-"; libssh adds the prefix itself.
inline constexpr const char* kExecutorBannerSuffix = "Halvane-Connector";

// How long a connection may take from accept to successful authentication. The
// peer is the tunnel or a local process; without a bound, a client that connects
// and stays silent would hold a thread for good.
inline constexpr auto kExecutorHandshakeTimeout = std::chrono::seconds(30);

// How long our key exchange offer waits for the client's. A client with Nagle on (OpenSSH's
// ssh for a command) sends its offer and, once ours is in, its key share: that small second
// packet waits for the acknowledgement of the first, which the tunnel server, with nothing
// of its own to send, delays by 40 ms or more. Our offer sent after the client's carries that
// acknowledgement. A client that waits for our offer first gets it after this pause.
inline constexpr auto kExecutorKexinitWait = std::chrono::milliseconds(10);

// Pause before accepting again after the process ran out of descriptors or memory.
inline constexpr auto kExecutorAcceptRetryDelay = std::chrono::milliseconds(100);

// How often a command's end is asked for when the process had no descriptor left to be
// told of it (see ChildProcess::exitFd).
inline constexpr int kExecutorExitPollMs = 50;

// Bytes moved per read between a child's pipe and the channel. Together with the
// SSH window this bounds what one channel buffers on our side.
inline constexpr std::size_t kExecutorChunkBytes = 64 * 1024;

// Chunks one channel may move per loop pass before the others get their turn, so a
// bulk transfer cannot starve the small commands sharing its connection.
inline constexpr int kExecutorChunksPerPass = 16;

// Exit statuses sent in "exit-status".
inline constexpr std::uint32_t kExitStatusNoCode = 4294967295u;  // signal or lost state
inline constexpr std::uint32_t kExitStatusStartFailed = 127;
inline constexpr std::uint32_t kExitStatusDirCheckFailed = 44;

// Channel-open refusal reason "unknown channel type" (RFC 4254 section 5.1).
inline constexpr std::uint32_t kOpenFailureUnknownChannelType = 3;

}  // namespace halvane
