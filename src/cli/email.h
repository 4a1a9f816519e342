#pragma once
// The one form in which the program keeps and sends an email address.
#include <string>
#include <string_view>

namespace mervanto {

// Trimmed of white space and in lower case: the form of account emails in
// config.json and in requests, and the key of every contact entry.
std::string canonicalEmail(std::string_view email);

}  // namespace mervanto
