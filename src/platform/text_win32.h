#pragma once
// Text at the edge of the Windows API: the program keeps UTF-8, Windows takes
// UTF-16, and errors come back as numbers.
#include <string>
#include <string_view>

namespace mervanto {

std::wstring toWide(std::string_view utf8);
std::string fromWide(std::wstring_view wide);

// The system's sentence for an error code, as "Access is denied.".
std::string systemErrorText(unsigned long code);

}  // namespace mervanto
