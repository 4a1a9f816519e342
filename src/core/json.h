#pragma once
// Reading JSON the way the state files and the server's replies are read:
// members are taken in document order, a member name matches a field exactly
// first and otherwise without regard to ASCII letter case, unknown members are
// ignored, null leaves a field as it was, and the later duplicate wins.
#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace mervanto {

// Keeps members in document order, which the later-duplicate rule needs.
using Json = nlohmann::ordered_json;

// Parses a whole JSON text; the error is one line naming what is wrong.
Result<Json> parseJson(std::string_view text);

// Calls visit(index, value) for each member of obj whose name matches one of
// fields (exactly, else case-insensitively), in document order, skipping nulls.
// Fails when obj is not an object, or when visit fails.
Result<> visitFields(const Json& obj, std::initializer_list<std::string_view> fields,
                     const std::function<Result<>(size_t, const Json&)>& visit);

// Typed reads of one member's value; the error names the member and the type.
Result<> readString(const Json& v, std::string_view field, std::string& out);
Result<> readBool(const Json& v, std::string_view field, bool& out);
Result<> readInt(const Json& v, std::string_view field, int64_t& out);
// A point in time written as RFC 3339 text.
Result<> readTime(const Json& v, std::string_view field, Time& out);

}  // namespace mervanto
