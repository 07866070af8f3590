#pragma once

namespace kelvora {

inline constexpr const char* kAgentVersion = "2026-12-11.2";
inline constexpr const char* kProductVersion = "1.0.26";
// The built-in service origin, set at configure time (KELVORA_DEFAULT_SERVER).
const char* builtinDefaultServer();

}  // namespace kelvora
