#pragma once
// Reading requests and writing replies: JSON bodies of text members with a
// size cap, the bearer token, and JSON replies and refusals.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "relay/api/refusal.h"
#include "relay/http/message.h"

namespace mervanto::relay {

// Largest JSON request body: an armored key with many signatures fits
// easily; anything bigger is not a request this relay knows.
inline constexpr size_t kMaxJsonBody = 1 << 20;

struct Reply {
  int status = 200;
  Json body;
};

http::Response jsonReply(int status, const Json& body);
http::Response refusalReply(const Refusal& r);
http::Response outcomeReply(const Outcome<Reply>& out);
http::Response htmlReply(int status, std::string body);
http::Response textReply(int status, std::string body);

// Reads a JSON object whose members are all text, taking the named members
// (missing ones stay empty). Refuses bodies over kMaxJsonBody, bodies that are
// not JSON objects, and named members that are not text.
template <size_t N>
Outcome<std::array<std::string, N>> readTextMembers(http::BodyReader& body,
                                                    const std::array<std::string_view, N>& names);

Outcome<Json> readJsonObject(http::BodyReader& body);
Outcome<> takeText(const Json& obj, std::string_view name, std::string& out);

// The token of an "Authorization: Bearer ..." header, or empty.
std::string bearerToken(const http::Request& req);

// Times on the wire: RFC 3339 in UTC, whole seconds.
std::string rfc3339(int64_t unixSeconds);

template <size_t N>
Outcome<std::array<std::string, N>> readTextMembers(http::BodyReader& body,
                                                    const std::array<std::string_view, N>& names) {
  auto obj = readJsonObject(body);
  if (!obj) return std::unexpected(obj.error());
  std::array<std::string, N> out;
  for (size_t i = 0; i < N; ++i) {
    if (auto r = takeText(*obj, names[i], out[i]); !r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace mervanto::relay
