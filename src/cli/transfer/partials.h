#pragma once
// The partial files get writes into the output folder while it checks a
// file's signature. Each is marked in use while its get runs; one left by a
// get that was killed (SIGKILL, a power cut: no way out runs) carries no
// mark, and the next get into that folder removes it.
#include <string>
#include <string_view>

namespace mervanto {

// The pattern of a partial file's name, for TempFile::create.
inline constexpr std::string_view kPartialPattern = ".mervanto-*.partial";

// Whether a file name is one a partial file is made under.
bool isPartialName(std::string_view name);

// Removes the partial files in dir that no running get marks in use; what
// cannot be looked at or removed is left alone.
void removeStalePartials(const std::string& dir);

}  // namespace mervanto
