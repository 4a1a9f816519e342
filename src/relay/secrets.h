#pragma once
// Random values the relay hands out: challenge IDs and nonces, session
// tokens, registration codes and file IDs. All come from OpenSSL's CSPRNG.
#include <string>

namespace mervanto::relay {

std::string randomHex(size_t bytes);        // 2*bytes lower-case hex
std::string randomToken();                  // 43 URL-safe characters, 256 bits
std::string randomCode();                   // ABCD-EFGH, unambiguous letters
std::string randomFileId();                 // 22 letters and digits

}  // namespace mervanto::relay
