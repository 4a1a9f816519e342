#pragma once
// Text at the edge of the Windows API: the program keeps UTF-8, Windows takes
// UTF-16, and errors come back as numbers.
#include <string>
#include <string_view>

namespace mervanto {

std::wstring toWide(std::string_view utf8);
std::string fromWide(std::wstring_view wide);

// A path as the wide file calls take it: UTF-16, and when it is too long for
// the classic limit of 260 characters, absolute in the \\?\ form, which
// lifts that limit on every Windows whatever its long-path setting (the
// system then tidies nothing, so it is made absolute and tidied here first).
std::wstring widePath(std::string_view path);

// The system's sentence for an error code, as "Access is denied.".
std::string systemErrorText(unsigned long code);

}  // namespace mervanto
