/*
 * Serialises a Json tree by appending to a single string that the whole recursion shares. write
 * handles every value type and takes two switches, indent and sorted, which the two public writers
 * set in opposite ways. Keys, string values and jsonString all go through appendString, so the
 * same escapes apply everywhere.
 */
#include "core/json_write.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/utf8.h"

namespace mervanto {
namespace {

void appendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = decodeRune(s, i);
    if (!d.valid) {
      out += "\\ufffd";
      // Skips a single byte, so decoding tries again at the very next one and valid text after a
      // bad byte survives.
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    i += d.size;
    // Each continue resumes the while loop, not the switch; only characters without a short escape
    // get past it.
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0x2028:
        out += "\\u2028";
        continue;
      case 0x2029:
        out += "\\u2029";
        continue;
      default:
        break;
    }
    // Control characters, and the three that are unsafe inside HTML.
    if (r < 0x20 || r == '<' || r == '>' || r == '&') {
      // All of these are below 0x80, so two digits after the fixed zeros are enough: '<' is 0x3c,
      // whose halves give '3' and 'c'.
      out += "\\u00";
      out += kHex[r >> 4];
      out += kHex[r & 0xF];
      continue;
    }
    appendRune(out, r);
  }
  out += '"';
}

// Decimal for ordinary magnitudes, exponent form below 1e-6 or from 1e21 on,
// always the fewest digits that read back to the same double.
void appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // not representable in JSON
    return;
  }
  // Large enough because fixed form is used only from 1e-6 up to 1e21; a value such as 1e300 would
  // need 301 digits in that form.
  char buf[64];
  double a = std::fabs(v);
  // Zero is below 1e-6 but is kept out of the exponent form, so it prints as "0".
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision argument to_chars gives the shortest text that reads back exactly; a whole
  // value gets no decimal point, so 2.0 is written "2".
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  size_t n = text.size();
  // Only a two-digit negative exponent with a leading zero matches. "1e-10" has no such zero,
  // "1e-100" has '-' where the 'e' is looked for, and positive exponents start at 21.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);  // "1e-07" is written "1e-7"
  }
  out += text;
}

void write(std::string& out, const Json& v, bool indent, bool sorted, int depth) {
  // Does nothing in compact form, so the array and object branches can call it without testing
  // indent.
  auto newline = [&](int level) {
    if (!indent) return;
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += fmt::format("{}", v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += fmt::format("{}", v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      appendFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write(out, item, indent, sorted, depth + 1);
      }
      // Back at the container's own depth, which lines the closing bracket up with the line that
      // opened it.
      newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      // Pointers into v, so sorting reorders addresses and copies no subtree; v must stay
      // unchanged while they are in use.
      std::vector<std::pair<const std::string*, const Json*>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (sorted) {
        // Orders this object only; the recursive write passes sorted on, so nested objects are
        // sorted in their turn. Byte order puts "Z" before "a".
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        appendString(out, *key);
        out += indent ? ": " : ":";
        write(out, *value, indent, sorted, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    default:
      out += "null";
      return;  // binary and discarded values do not occur
  }
}

}  // namespace

std::string writeJsonIndented(const Json& value) {
  std::string out;
  write(out, value, /*indent=*/true, /*sorted=*/false, 0);
  return out;
}

std::string writeJsonCompactSorted(const Json& value) {
  std::string out;
  write(out, value, /*indent=*/false, /*sorted=*/true, 0);
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

}  // namespace mervanto
