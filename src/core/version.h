#pragma once
// Build-time facts: the version and the built-in server URL.
namespace mervanto {
// The release number from CMake, then "+" and the seven-character git
// revision when built from a checkout: "0.9.0+1a2b3c4".
extern const char* const kVersion;
inline constexpr const char* kDefaultServer = MERVANTO_DEFAULT_SERVER;
}  // namespace mervanto
