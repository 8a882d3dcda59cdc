#pragma once

namespace halvane {

// The service's connector API base URL used when --api is not given.
inline constexpr const char* kDefaultAPIBaseURL = "https://halvane.com/pellum/api/connectors";

}  // namespace halvane
