/*
 * JSON calls are built, sent and judged here: call serializes the body, newRequest adds the common
 * headers, Http sends, and decodeResponse turns status and text into a record or an error. The
 * token is read afresh for each request, so setting it affects the ones made afterwards.
 */
#include "net/client.h"

#include "core/json_write.h"
#include "core/version.h"

namespace mervanto {

Client::Client(std::string b) : base(std::move(b)), http_(std::make_unique<Http>()) {}
Client::~Client() = default;

std::unique_ptr<Client> newClient(std::string base) {
  return std::make_unique<Client>(std::move(base));
}

Result<Request> Client::newRequest(std::string_view method, std::string_view path,
                                   std::unique_ptr<BodySource> body) const {
  Request req;
  req.method = method;
  req.url = base + std::string(path);
  // The joined URL is checked before any header is set, so a bad base or path fails without the
  // token being attached.
  if (auto r = checkRequestUrl(req.url); !r) return fail(r.error());
  req.body = std::move(body);
  req.setHeader("User-Agent", std::string("mervanto/") + kVersion);
  req.setHeader("Accept", "application/json");
  if (!token.empty()) req.setHeader("Authorization", "Bearer " + token);
  return req;
}

Result<> Client::call(std::string_view method, std::string_view path,
                      const std::optional<RequestBody>& body, const ReplyReader& reply) {
  std::unique_ptr<BodySource> source;
  // An empty but present body still goes out as an empty JSON object; only nullopt sends none.
  if (body) {
    Json members = Json::object();
    for (const auto& [key, value] : *body) members[key] = value;
    source = std::make_unique<TextBody>(writeJsonCompactSorted(members));
  }
  // Has to be noted before source is moved into the request, which leaves it null.
  bool hasBody = source != nullptr;
  auto req = newRequest(method, path, std::move(source));
  if (!req) return fail(req.error());
  req->deadline = http_->limits.jsonCall;
  if (hasBody) req->setHeader("Content-Type", "application/json");

  BoundedText text(kMaxReplyBytes);
  auto sent = http_->send(*req, text);
  if (!sent) return fail("could not reach {}: {}", base, sent.error());
  return decodeResponse(*sent, text.text(), reply);
}

Result<> decodeResponse(const Reply& reply, std::string_view body, const ReplyReader& reader) {
  // Comes first, because a body that broke off must not be judged as a complete reply.
  if (reply.readError) return fail(*reply.readError);
  auto json = parseJson(body);
  if (reply.status < 300) {
    // Without a reader the body is ignored, so a success need not carry valid JSON.
    if (!reader) return {};
    // JSON null decodes into nothing and leaves the record empty.
    if (!json || (!json->is_null() && !reader(*json))) {
      return fail("unexpected reply from server (HTTP {})", reply.status);
    }
    return {};
  }
  APIError e;
  e.Status = reply.status;
  // A failed read may have filled part of e, so the message is cleared and the error rests on the
  // status.
  if (!json || (!json->is_null() && !readReply(*json, e))) e.Message.clear();
  return fail(e.error());
}

}  // namespace mervanto
