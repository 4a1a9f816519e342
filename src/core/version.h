#pragma once
// Build-time facts: the short source revision and the built-in server URL.
namespace mervanto {
extern const char* const kVersion;  // seven lower-case hex characters
inline constexpr const char* kDefaultServer = MERVANTO_DEFAULT_SERVER;
}  // namespace mervanto
