#pragma once
// A URL reader for server addresses and links, with the usual rules: the
// scheme is read without regard to case (and kept in lower case), an
// authority follows "//", the host may be a bracketed IPv6 literal, a port is
// digits only, and malformed percent escapes are refused.
#include <string>
#include <string_view>

#include "core/error.h"

namespace mervanto {

struct URL {
  std::string scheme;    // lower case; empty when there is none
  std::string opaque;    // what follows "scheme:" when it is not "//..." or "/..."
  std::string user;      // unescaped
  std::string password;  // unescaped
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;      // host or host:port, brackets of an IPv6 literal kept
  std::string path;      // unescaped
  std::string rawPath;   // the path as written
  std::string rawQuery;  // without "?"
  std::string fragment;  // unescaped, without "#"

  // The host without its port and without IPv6 brackets.
  std::string hostname() const;
  // The port digits, or empty.
  std::string port() const;
  // The URL written back, with any password shown as "xxxxx".
  std::string redacted() const;
};

Result<URL> parseURL(std::string_view text);

// Escapes s for use as one path segment: everything but letters, digits and
// "-._~$&+:=@" is percent-encoded (so "/" becomes "%2F").
std::string pathEscape(std::string_view s);

}  // namespace mervanto
