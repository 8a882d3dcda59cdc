#pragma once

#include <chrono>
#include <cstddef>

namespace halvane {

// The service's connector API base URL used when --api is not given.
inline constexpr const char* kDefaultAPIBaseURL = "https://halvane.com/pellum/api/connectors";

// Every exchange with the service ends after this long: connection, TLS, request and the whole
// reply. It is what bounds a pairing; a run's refresh also ends at once when the run stops.
inline constexpr std::chrono::seconds kServiceExchangeTimeout{25};
// The longest single wait of a transfer between looks at curl's state. curl shortens it to its
// own timers, and a run's stop cuts it at once (its wake-up descriptor is in the same poll), so
// this only bounds a wait that nothing at all would end.
inline constexpr std::chrono::milliseconds kTransferPollSlice{1000};
// At most this much of a reply body is read; the service's replies are small JSON objects, and a
// longer body is cut here (and then fails to decode) rather than filling memory.
inline constexpr std::size_t kReplyBodyLimitBytes = 64 * 1024;
// Dial settings of the direct transport. The overall exchange limit above is shorter, so the
// connect limit only matters to a caller that gives a longer one.
inline constexpr std::chrono::seconds kDialTimeout{30};
inline constexpr std::chrono::seconds kTcpKeepAlivePeriod{30};
// A redirect loop ends here instead of at the time limit.
inline constexpr long kMaxRedirects = 10;

}  // namespace halvane
