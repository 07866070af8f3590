#pragma once

namespace kelvora {

// The agent's own build version (reported to the service and compared by the update check) and
// the product version shown beside it.
inline constexpr const char* kAgentVersion = "2026-12-11.2";
inline constexpr const char* kProductVersion = "1.0.26";

}  // namespace kelvora
