#pragma once
// Lexical tidying of a path: repeated separators become one, "." elements go,
// ".." removes the element before it (and is dropped at the root), and an
// empty result is ".". Links are not looked at.
#include <string>
#include <string_view>

namespace mervanto {

std::string cleanPath(std::string_view path, char separator);

}  // namespace mervanto
