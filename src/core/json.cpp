/*
 * Parses JSON text without throwing and moves member values into typed variables. visitFields
 * translates each member name into its index in the caller's field list and passes the value to a
 * callback, which can use the read functions to convert it. Those check the type before they
 * assign, so a failed read leaves the output variable as it was.
 */
#include "core/json.h"

#include <fmt/format.h>

namespace mervanto {
namespace {

// Folds only A-Z; other bytes, including those of non-ASCII letters, must be identical.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

Unexpected mismatch(const Json& v, std::string_view field, std::string_view want) {
  return fail("json: cannot unmarshal {} into field {} of type {}", typeName(v), field, want);
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // nlohmann's own message is multi-line with internals; a short one is kinder.
    return fail("invalid JSON");
  }
  return j;
}

Result<> visitFields(const Json& obj, std::initializer_list<std::string_view> fields,
                     const std::function<Result<>(size_t, const Json&)>& visit) {
  if (!obj.is_object()) return fail("json: cannot unmarshal {} into an object", typeName(obj));
  for (const auto& [name, value] : obj.items()) {
    // fields.size() stands for "no match", as no field has that index.
    size_t match = fields.size();
    size_t i = 0;
    for (std::string_view f : fields) {
      if (f == name) { match = i; break; }
      ++i;
    }
    // The folded search runs only after the exact one has failed for the whole list: with fields
    // "id" and "ID", a member "ID" gives index 1, not 0.
    if (match == fields.size()) {
      i = 0;
      for (std::string_view f : fields) {
        if (equalFold(f, name)) { match = i; break; }
        ++i;
      }
    }
    if (match == fields.size() || value.is_null()) continue;
    // An error ends the walk at once, but what earlier visits stored stays in place.
    if (auto r = visit(match, value); !r) return r;
  }
  return {};
}

Result<> readString(const Json& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return mismatch(v, field, "string");
  out = v.get<std::string>();
  return {};
}

Result<> readBool(const Json& v, std::string_view field, bool& out) {
  if (!v.is_boolean()) return mismatch(v, field, "bool");
  out = v.get<bool>();
  return {};
}

Result<> readInt(const Json& v, std::string_view field, int64_t& out) {
  // Must come before the is_number_integer test, which is also true for unsigned values; there
  // 9223372036854775808 would be converted to int64_t without a range check.
  if (v.is_number_unsigned()) {
    // Positive numbers arrive unsigned; only those past int64 are refused.
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return mismatch(v, field, "int64");
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  // Numbers held as floating point end here too, so 1.0 and 1e3 are refused although they are
  // whole.
  return mismatch(v, field, "int64");
}

Result<> readTime(const Json& v, std::string_view field, Time& out) {
  std::string text;
  if (auto r = readString(v, field, text); !r) return r;
  auto t = parseRFC3339(text);
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

}  // namespace mervanto
