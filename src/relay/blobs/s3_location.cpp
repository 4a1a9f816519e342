/*
 * Turns the relay's S3 settings into checked values: the text of --blobs into a location, and the
 * environment or a file into a key pair. The URL is cut apart first, and its query values are
 * percent-decoded one by one after that; each piece then passes its own check before it is stored.
 * The first thing wrong ends the parse with a message for the operator. Nothing here contacts the
 * service, so a location that parses may still name a bucket that does not exist.
 */
#include "relay/blobs/s3_location.h"

#include <fstream>
#include <sstream>

#include "core/text.h"
#include "core/url.h"

namespace mervanto::relay {
namespace {

// Gives -1 for anything but a hex digit, so callers test the result before computing with it.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX in either case; a "+" stays a plus and does not become a space.
Result<std::string> percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: for "%4" at the end, i + 2 equals the size and the
    // escape is refused before s[i + 2] is read.
    if (i + 2 >= s.size() || hexDigit(s[i + 1]) < 0 || hexDigit(s[i + 2]) < 0) {
      return fail("bad percent escape");
    }
    // "%3A" gives 3 * 16 + 10 = 58, a colon.
    out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
    i += 2;
  }
  return out;
}

// S3's rules for names that also work as host names: 3 to 63 of lower-case
// letters, digits, "." and "-", beginning and ending with a letter or digit.
bool validBucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!edge(b.front()) || !edge(b.back())) return false;
  for (char c : b) {
    if (!edge(c) && c != '.' && c != '-') return false;
  }
  // The loop lets single dots through; two in a row would leave an empty label in a host name.
  return b.find("..") == std::string_view::npos;
}

// Needs a non-empty prefix, as front() is read without a check; the caller strips trailing slashes
// and tests for that first.
bool validPrefix(std::string_view p) {
  for (char c : p) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '/';
    if (!ok) return false;
  }
  return p.find("//") == std::string_view::npos && p.find("./") == std::string_view::npos &&
         p.front() != '.';
}

// Gives scheme and host without a trailing slash, because S3Client::url() appends "/" and the
// bucket directly.
Result<std::string> checkEndpoint(const std::string& text) {
  std::string s = text;
  while (!s.empty() && s.back() == '/') s.pop_back();
  auto u = parseURL(s);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https") || u->hasUser ||
      !u->path.empty() || !u->rawQuery.empty() || !u->fragment.empty()) {
    return fail("endpoint must be http(s)://HOST[:PORT] with no path, not {:?}", text);
  }
  return u->scheme + "://" + asciiLower(u->host);
}

}  // namespace

Result<S3Location> parseS3Location(std::string_view url) {
  constexpr std::string_view kScheme = "s3://";
  constexpr const char* kShape = "--blobs must be s3://BUCKET[/PREFIX]?endpoint=URL[&region=R]";
  if (url.substr(0, kScheme.size()) != kScheme) return fail("{}, not {:?}", kShape, url);
  std::string_view rest = url.substr(kScheme.size());
  std::string_view query;
  // The query goes first: an endpoint value holds slashes of its own, which must not be taken for
  // the one between bucket and prefix.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  S3Location loc;
  auto slash = rest.find('/');
  loc.bucket = std::string(rest.substr(0, slash));
  if (!validBucket(loc.bucket)) {
    return fail("{}: the bucket {:?} is not a valid S3 bucket name (3 to 63 of a-z, 0-9, \".\" and \"-\")",
                kShape, loc.bucket);
  }
  if (slash != std::string_view::npos) {
    std::string prefix(rest.substr(slash + 1));
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (!prefix.empty()) {
      if (!validPrefix(prefix)) {
        return fail("{}: the prefix {:?} may hold only letters, digits and \"-._/\"", kShape, prefix);
      }
      // Stored with exactly one slash at the end: "a/b" and "a/b//" both become "a/b/".
      loc.prefix = prefix + "/";
    }
  }
  bool hasEndpoint = false;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    // Decoded after the split at "&" and "=", so an escaped "%26" stays part of its value. A name
    // without "=" counts as having an empty value, which both settings refuse.
    auto value = percentDecoded(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!value) return fail("{}: {} in {:?}", kShape, value.error().message(), name);
    if (name == "endpoint") {
      auto e = checkEndpoint(*value);
      if (!e) return fail("--blobs: {}", e.error().message());
      loc.endpoint = *e;
      hasEndpoint = true;
    } else if (name == "region") {
      // The region becomes one field of the colon-separated string S3Client hands to libcurl for
      // signing, where a colon inside it would shift the fields after it.
      if (value->empty() || value->find_first_of(":/ \r\n") != std::string::npos) {
        return fail("--blobs: region must be a name like us-east-1, not {:?}", *value);
      }
      loc.region = *value;
    } else {
      return fail("{}: unknown setting {:?}", kShape, name);
    }
  }
  if (!hasEndpoint) return fail("{}: endpoint is missing", kShape);
  return loc;
}

// A named file replaces the environment entirely: a key missing from it is an error, not looked up
// there. The getenv passed in must give an empty string for an unset variable.
Result<S3Credentials> loadS3Credentials(const std::string& file,
                                        const std::function<std::string(const char*)>& getenv) {
  S3Credentials c;
  if (file.empty()) {
    c.accessKey = getenv("MERVANTO_RELAY_S3_ACCESS_KEY");
    c.secretKey = getenv("MERVANTO_RELAY_S3_SECRET_KEY");
    if (c.accessKey.empty() || c.secretKey.empty()) {
      return fail("an S3 blob store needs its keys in MERVANTO_RELAY_S3_ACCESS_KEY and "
                  "MERVANTO_RELAY_S3_SECRET_KEY, or in a file named by --s3-credentials");
    }
    return c;
  }
  std::ifstream in(file);
  if (!in) return fail("--s3-credentials: could not read {}", file);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so the number in a message matches the file.
    ++number;
    std::string_view l = trimSpace(line);
    if (l.empty() || l.front() == '#') continue;
    // Split at the first "=", so a value may contain more of them.
    auto eq = l.find('=');
    std::string_view name = trimSpace(l.substr(0, eq));
    std::string value(eq == std::string_view::npos ? "" : trimSpace(l.substr(eq + 1)));
    if (eq == std::string_view::npos || value.empty()) {
      return fail("--s3-credentials: {} line {}: expected NAME = VALUE", file, number);
    }
    if (name == "access_key") {
      c.accessKey = value;
    } else if (name == "secret_key") {
      c.secretKey = value;
    } else {
      return fail("--s3-credentials: {} line {}: unknown name {:?} (access_key, secret_key)", file,
                  number, std::string(name));
    }
  }
  // Checked after the last line, so the names may come in either order; of a repeated name, the
  // later value stands.
  if (c.accessKey.empty() || c.secretKey.empty()) {
    return fail("--s3-credentials: {} must give access_key and secret_key", file);
  }
  return c;
}

}  // namespace mervanto::relay
