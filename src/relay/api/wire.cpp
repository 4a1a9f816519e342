/*
 * Turns handler results into HTTP responses and request data into values for handlers. On the way
 * out, outcomeReply sends errors through refusalReply and other results through jsonReply, so both
 * end in the same JSON encoding. On the way in, readJsonObject gathers and parses the body, and
 * takeText then picks members from the object.
 */
#include "relay/api/wire.h"

#include "core/time.h"

namespace mervanto::relay {

http::Response jsonReply(int status, const Json& body) {
  http::Response res;
  res.status = status;
  res.contentType = "application/json";
  // Texts in replies may quote what the client sent; bytes that are not
  // UTF-8 become U+FFFD rather than an exception.
  res.body = body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  return res;
}

http::Response refusalReply(const Refusal& r) {
  Json body = Json::object();
  body["error"] = r.code;
  body["message"] = r.message;
  http::Response res = jsonReply(r.status, body);
  // Only a positive retryAfter yields the header; with zero the refusal carries no hint about when
  // to try again.
  if (r.retryAfter > 0) res.setHeader("Retry-After", std::to_string(r.retryAfter));
  return res;
}

http::Response outcomeReply(const Outcome<Reply>& out) {
  if (!out) return refusalReply(out.error());
  // A 204 response has no body, so out->body is ignored. jsonReply would add a content type and at
  // least a newline.
  if (out->status == 204) {
    http::Response res;
    res.status = 204;
    return res;
  }
  return jsonReply(out->status, out->body);
}

http::Response htmlReply(int status, std::string body) {
  http::Response res;
  res.status = status;
  res.contentType = "text/html; charset=utf-8";
  res.body = std::move(body);
  return res;
}

http::Response textReply(int status, std::string body) {
  http::Response res;
  res.status = status;
  res.contentType = "text/plain; charset=utf-8";
  res.body = std::move(body);
  return res;
}

Outcome<Json> readJsonObject(http::BodyReader& reader) {
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto n = reader.read(buf, sizeof buf);
    if (!n) return refuse(400, "bad_request", "the request body could not be read");
    if (*n == 0) break;
    // Checked before appending, so body never grows past the cap: 64 full reads of 16 KiB reach
    // exactly 1 MiB and pass, and one more byte gives 413.
    if (body.size() + *n > kMaxJsonBody) {
      return refuse(413, "too_large", "the request body is too large");
    }
    body.append(buf, *n);
  }
  auto json = parseJson(body);
  if (!json || !json->is_object()) {
    return refuse(400, "bad_request", "the request body must be a JSON object");
  }
  return std::move(*json);
}

Outcome<> takeText(const Json& obj, std::string_view name, std::string& out) {
  auto r = visitFields(obj, {name}, [&](size_t, const Json& v) -> Result<> {
    return readString(v, name, out);
  });
  if (!r) return refuse(400, "bad_request", fmt::format("{} must be text", name));
  return {};
}

std::string bearerToken(const http::Request& req) {
  std::string h = req.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (h.size() <= kBearer.size()) return {};
  // The scheme matches in any letter case: "BEARER abc " gives "abc", while "Basic abc" gives an
  // empty string.
  for (size_t i = 0; i < kBearer.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(h[i])) !=
        std::tolower(static_cast<unsigned char>(kBearer[i]))) {
      return {};
    }
  }
  std::string token = h.substr(kBearer.size());
  while (!token.empty() && token.back() == ' ') token.pop_back();
  return token;
}

std::string rfc3339(int64_t unixSeconds) { return Time::fromUnix(unixSeconds).rfc3339(); }

}  // namespace mervanto::relay
