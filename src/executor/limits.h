#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace halvane {

// The identification after "SSH-2.0-"; libssh adds the prefix itself.
inline constexpr const char* kExecutorBannerSuffix = "Halvane-Connector";

// How long a connection may take from its start to successful authentication. The
// connections come through the tunnel, so the service's own client needs a few round
// trips of the tunnel's path; past this a connection that has not proven the access key
// is closed and its thread freed.
inline constexpr auto kExecutorAuthTimeout = std::chrono::seconds(10);

// Connections waiting to authenticate, at most. The service may open a few dozen at once,
// each authenticating within a few round trips; a newcomer over the cap closes the oldest
// of them (and is refused while as many closed ones are still ending their threads). A
// flood of silent connections thus costs at most twice this many threads, and the
// service's own clients still get in while it lasts.
inline constexpr std::size_t kExecutorMaxUnauthenticated = 64;

// Connections at once, at most, each with a thread of its own; one over the cap is refused.
// The service runs a few dozen commands at once at most, usually each on a connection of
// its own; this leaves ample room for that while keeping the threads, their stacks and the
// descriptors of their commands well inside a user's process and descriptor limits.
inline constexpr std::size_t kExecutorMaxConnections = 256;

// How long our key exchange offer waits for the client's. A client with Nagle on (OpenSSH's
// ssh for a command) sends its offer and, once ours is in, its key share: that small second
// packet waits for the acknowledgement of the first, which the tunnel server, with nothing
// of its own to send, delays by 40 ms or more. Our offer sent after the client's carries that
// acknowledgement. A client that waits for our offer first gets it after this pause.
inline constexpr auto kExecutorKexinitWait = std::chrono::milliseconds(10);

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
