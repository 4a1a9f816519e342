/*
 * Turns results into httplib replies, and reads JSON bodies, text fields and bearer tokens out of
 * requests. Refusals and successes both leave through sendJson, except a 204, which gets a status
 * and no body. The JSON readers send nothing themselves: they return a refusal, which the caller
 * can hand to sendRefusal.
 */
#include "relay/http_io.h"

#include "core/time.h"

namespace mervanto::relay {

void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // Texts in replies may quote what the client sent; bytes that are not
  // UTF-8 become U+FFFD rather than an exception.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                  "application/json");
}

void sendRefusal(httplib::Response& res, const Refusal& r) {
  Json body = Json::object();
  body["error"] = r.code;
  body["message"] = r.message;
  sendJson(res, r.status, body);
  // Zero or less means there is no wait to suggest, and the header is left out.
  if (r.retryAfter > 0) res.set_header("Retry-After", std::to_string(r.retryAfter));
}

void sendOutcome(httplib::Response& res, const Outcome<Reply>& out) {
  if (!out) return sendRefusal(res, out.error());
  if (out->status == 204) {
    res.status = 204;
    return;
  }
  sendJson(res, out->status, out->body);
}

Outcome<Json> readJsonObject(const httplib::ContentReader& reader) {
  std::string body;
  bool tooBig = false;
  bool ok = reader([&](const char* data, size_t n) {
    // Tested before the append, so the text never grows past kMaxJsonBody; a body of exactly that
    // size passes.
    if (body.size() + n > kMaxJsonBody) {
      tooBig = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  // Stopping the reader makes it report failure too, so this test must come first or an oversized
  // body would get the 400.
  if (tooBig) return refuse(413, "too_large", "the request body is too large");
  if (!ok) return refuse(400, "bad_request", "the request body could not be read");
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

// The scheme matches in any case and trailing spaces go: "bearer abc " gives "abc". A missing
// header, another scheme or "Bearer " alone gives an empty string.
std::string bearerToken(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (h.size() <= kBearer.size()) return {};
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
