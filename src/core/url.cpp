/*
 * A URL is taken apart from the outside in: parseURL cuts off the fragment, then the scheme, then
 * the query, and hands what follows "//" to parseAuthority before the remainder becomes the path.
 * Pieces are split while still escaped and decoded afterwards, so an escaped delimiter never acts
 * as one. Helpers report failures as plain errors, which parseURL wraps with the quoted input. The
 * URL members work on the parsed fields, and pathEscape builds segments for the opposite
 * direction.
 */
#include "core/url.h"

#include "core/quote.h"

namespace mervanto {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Callers must check c with isHex first, since whatever is not a digit or a lower-case letter is
// treated as 'A'..'F'. For example 'b' gives 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a host may hold as themselves (beyond letters, digits and bytes
// from 0x80 up): sub-delimiters, ":" and brackets, "<>\"" which some hosts
// carry, and the unreserved marks.
bool hostCharOK(char c) {
  if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return true;
    default:
      return false;
  }
}

enum class Part { host, other };

// Decodes percent escapes. In a host, an escape may only stand for a byte
// from 0x80 up (or be "%25"), and every other character must be allowed.
Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s, so an escape cut short at the end, such as "%4", fails
      // before anything is read past the view.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return fail("invalid URL escape {}", quote(s.substr(i, 3)));
      }
      // A first digit below 8 means a byte below 0x80: "%41" is refused in a host, while "%C3" is
      // 12 * 16 + 3 = 195 and passes.
      if (part == Part::host && hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return fail("invalid URL escape {}", quote(s.substr(i, 3)));
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
      continue;
    }
    if (part == Part::host && !hostCharOK(c)) {
      return fail("invalid character {} in host name", quote(std::string_view(&c, 1)));
    }
    out += c;
  }
  return out;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  // A bare ":" passes too, so "host:" is accepted with an empty port. The size of the number is
  // not checked.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the address, so the port is looked for only after the
    // last "]". In "[::1]:80" that leaves ":80".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return fail("invalid port {} after host", quote(colonPort));
    }
    // A zone ("%25eth0") inside the brackets may hold any escaped byte.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Part::host);
      if (!a) return fail(a.error());
      // The host is decoded in three pieces so that the looser rule covers the zone alone.
      // "[fe80::1%25eth0]" comes out as "[fe80::1%eth0]", with the closing bracket supplied by the
      // third piece.
      auto b = unescape(host.substr(zone, close - zone), Part::other);
      if (!b) return fail(b.error());
      auto c = unescape(host.substr(close), Part::host);
      if (!c) return fail(c.error());
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Only the text after the last colon has to be digits here; unescape does not object to
    // earlier colons, as ":" is an allowed host character.
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return fail("invalid port {} after host", quote(colonPort));
    }
  }
  return unescape(host, Part::host);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<> parseAuthority(std::string_view authority, URL& u) {
  // The last "@" ends the userinfo, so a password may hold an unescaped one: "a:b@c@host" gives
  // user "a", password "b@c" and host "host".
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return fail(host.error());
  u.host = *host;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
  // The first colon divides user from password, and it is searched for before decoding, so a user
  // name can carry a colon as "%3A". Without a colon, substr(0, npos) takes the whole userinfo as
  // the user.
  size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Part::other);
  if (!user) return fail(user.error());
  u.user = *user;
  u.hasUser = true;
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Part::other);
    if (!pass) return fail(pass.error());
    u.password = *pass;
    // Kept apart from the text so that "user:@host", with an empty password, differs from
    // "user@host".
    u.hasPassword = true;
  }
  return {};
}

// The scheme is letters, then letters, digits, "+", "-" or "."; a text
// without one is taken as a path.
Result<std::string_view> splitScheme(std::string_view s, std::string& scheme) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A leading digit or mark cannot begin a scheme, so the whole text is handed back as a path
      // and scheme stays empty.
      if (i == 0) return s;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      scheme.assign(s.substr(0, i));
      for (char& x : scheme) {
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      }
      return s.substr(i + 1);
    }
    // Any other character before a colon, such as "/", means there is no scheme.
    return s;
  }
  return s;
}

}  // namespace

Result<URL> parseURL(std::string_view text) {
  auto wrap = [&](const Error& e) { return fail("parse {}: {}", quote(text), e); };
  // Checked on the raw text, so a control character written as an escape in the path, such as
  // "%0A", is still accepted.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return fail("parse {}: net/url: invalid control character in URL", quote(text));
    }
  }
  URL u;
  std::string_view rest = text;
  // The fragment goes first because it may itself contain "?", ":" or "/", which the later
  // searches would otherwise pick up.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), Part::other);
    if (!frag) return wrap(frag.error());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  auto afterScheme = splitScheme(rest, u.scheme);
  if (!afterScheme) return wrap(afterScheme.error());
  rest = *afterScheme;

  // The query is stored undecoded, since decoding would blur its own separators with escaped ones.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // Text such as "mailto:a@b" ends here with "a@b" as opaque, and host and path stay empty.
      u.opaque.assign(rest);
      return u;
    }
    size_t colon = rest.find(':');
    // When there is no slash, find gives npos, which is larger than any colon position, so "1a:b"
    // is refused. "./a:b" passes because its slash comes first.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return fail("parse {}: first path segment in URL cannot contain colon", quote(text));
    }
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    // The path keeps its leading slash; with no slash after the authority it is empty.
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    if (auto r = parseAuthority(authority.substr(0, slash), u); !r) return wrap(r.error());
  }
  auto path = unescape(rest, Part::other);
  if (!path) return wrap(path.error());
  u.path = *path;
  u.rawPath.assign(rest);
  return u;
}

std::string URL::hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  // In "[::1]" the last colon is followed by "1]", which is not a port, so nothing is cut and only
  // the brackets go. "[::1]:80" loses ":80" first, and both give "::1".
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::port() const {
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && validOptionalPort(std::string_view(host).substr(colon))) {
    return host.substr(colon + 1);
  }
  return "";
}

std::string URL::redacted() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      out += "//";
      if (hasUser) {
        out += user;
        // The mask has a fixed length and so does not show how long the password is.
        if (hasPassword) out += ":xxxxx";
        out += "@";
      }
      out += host;
    }
    out += rawPath;
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string pathEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // Reserved characters that keep no meaning inside one segment stay as
    // they are ("a@b.c" is left alone); "/", ";", "," and "?" do not.
    if (isAlnum(c) || std::string_view("-._~$&+:=@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      // The byte must be unsigned before it is shifted, because a negative char would give an
      // index outside kHex. Byte 0xC3 becomes "%C3".
      unsigned char b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace mervanto
