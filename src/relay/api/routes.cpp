#include "relay/api/routes.h"

#include <charconv>
#include <functional>
#include <string_view>
#include <vector>

#include "relay/api/accounts.h"
#include "relay/api/auth.h"
#include "relay/api/files.h"
#include "relay/api/pages.h"

namespace mervanto::relay {
namespace {

using Req = http::Request;
using Res = http::Response;

// The views do not own their text, and those of the matched row are handed out as metric labels,
// so they must point at storage that lasts, such as string literals.
struct Route {
  std::string_view method;
  // Segments separated by '/'; "*" stands for one non-empty segment, which
  // the endpoint finds in req.params.
  std::string_view pattern;
  std::function<Res(Relay&, Req&)> run;
};

// Endpoints whose request is a JSON object of text members.
template <size_t N, class F>
std::function<Res(Relay&, Req&)> json(std::array<std::string_view, N> names, F f) {
  // names and f are captured by copy because the returned function outlives this call. When the
  // members cannot be read, f does not run. Handlers take the values by index, so the order of
  // names in a row must agree with the indexes its lambda uses.
  return [names, f](Relay& r, Req& req) {
    auto m = readTextMembers(*req.body, names);
    if (!m) return refusalReply(m.error());
    return outcomeReply(f(r, req, *m));
  };
}

template <class F>
std::function<Res(Relay&, Req&)> plain(F f) {
  return [f](Relay& r, Req& req) { return outcomeReply(f(r, req)); };
}

const std::vector<Route>& routes() {
  using A1 = std::array<std::string, 1>;
  using A2 = std::array<std::string, 2>;
  using A4 = std::array<std::string, 4>;
  using A6 = std::array<std::string, 6>;
  static const std::vector<Route> table = {
      {"POST", "/api/auth/challenge",
       json(std::array<std::string_view, 1>{"email"},
            [](Relay& r, Req& req, const A1& m) { return issueChallenge(r, req.clientAddress, m[0]); })},
      {"POST", "/api/auth/token",
       json(std::array<std::string_view, 2>{"challenge_id", "signature"},
            [](Relay& r, Req&, const A2& m) { return exchangeToken(r, m[0], m[1]); })},
      {"POST", "/api/register",
       json(std::array<std::string_view, 2>{"email", "public_key"},
            [](Relay& r, Req& req, const A2& m) {
              return registerAccount(r, req.clientAddress, m[0], m[1]);
            })},
      {"POST", "/api/register/verify",
       json(std::array<std::string_view, 4>{"email", "code", "challenge_id", "signature"},
            [](Relay& r, Req&, const A4& m) { return verifyAccount(r, m[0], m[1], m[2], m[3]); })},
      {"GET", "/api/me", plain([](Relay& r, Req& req) { return describeAccount(r, req); })},
      {"PUT", "/api/key",
       [](Relay& r, Req& req) {
         // The session is checked before the body is even read.
         if (auto who = signedIn(r, req); !who) {
           Res res = refusalReply(who.error());
           res.close = true;
           return res;
         }
         return json(std::array<std::string_view, 6>{"public_key", "challenge_id", "signature",
                                                     "transition_statement", "old_signature",
                                                     "new_signature"},
                     [](Relay& r, Req& req, const A6& v) {
                       return rotateKey(r, req, KeyChange{v[0], v[1], v[2], v[3], v[4], v[5]});
                     })(r, req);
       }},
      {"POST", "/api/key/refresh",
       json(std::array<std::string_view, 4>{"email", "public_key", "challenge_id", "signature"},
            [](Relay& r, Req&, const A4& m) { return refreshKey(r, m[0], m[1], m[2], m[3]); })},
      {"GET", "/api/users/*/key",
       plain([](Relay& r, Req& req) { return userKey(r, req, req.params[0]); })},
      {"GET", "/api/info", plain([](Relay& r, Req&) -> Outcome<Reply> { return serverInfo(r); })},
      {"GET", "/api/files", plain([](Relay& r, Req& req) { return listFiles(r, req); })},
      {"POST", "/api/files", [](Relay& r, Req& req) { return uploadFile(r, req); }},
      {"GET", "/api/files/*/download",
       [](Relay& r, Req& req) {
         // HEAD comes here as GET; it must not look like a download.
         if (req.head) {
           return refusalReply(Refusal{405, "method_not_allowed", "use GET to download a file"});
         }
         return downloadFile(r, req, req.params[0]);
       }},
      {"GET", "/api/files/*",
       plain([](Relay& r, Req& req) { return describeFile(r, req, req.params[0]); })},
      {"DELETE", "/api/files/*",
       plain([](Relay& r, Req& req) { return deleteFile(r, req, req.params[0]); })},
      {"GET", "/f/*",
       [](Relay& r, Req& req) {
         const std::string& id = req.params[0];
         if (!isFileId(id)) return htmlReply(404, notFoundPage());
         return htmlReply(200, filePage(r.config().publicUrl, id));
       }},
      {"GET", "/terms", [](Relay& r, Req&) { return htmlReply(200, termsPage(r.config().publicUrl)); }},
      {"GET", "/guides",
       [](Relay& r, Req&) { return htmlReply(200, guidesPage(r.config().publicUrl)); }},
      // For load balancers, and open to anyone: 200 while every health check
      // passes, 503 with the failing check's cause class otherwise.
      {"GET", "/healthz",
       [](Relay& r, Req&) {
         auto healthy = r.health();
         return healthy ? textReply(200, "ok\n")
                        : textReply(503, "unhealthy: " + healthy.error().message() + "\n");
       }},
  };
  return table;
}

// Whether path fits pattern, collecting the "*" segments.
bool matches(std::string_view pattern, std::string_view path, std::vector<std::string>& params) {
  params.clear();
  // Both offsets stand on the slash that opens a segment, so "/f/abc" is compared as "/f" and then
  // "/abc".
  size_t p = 0, q = 0;
  while (p < pattern.size() && q < path.size()) {
    size_t pe = pattern.find('/', p + 1), qe = path.find('/', q + 1);
    if (pe == std::string_view::npos) pe = pattern.size();
    if (qe == std::string_view::npos) qe = path.size();
    std::string_view ps = pattern.substr(p, pe - p), qs = path.substr(q, qe - q);
    if (ps == "/*") {
      if (qs.size() < 2) return false;
      params.emplace_back(qs.substr(1));
    } else if (ps != qs) {
      return false;
    }
    p = pe;
    q = qe;
  }
  // Both must be used up: "/terms/" leaves a slash over and does not fit "/terms".
  return p == pattern.size() && q == path.size();
}

// A body larger than any this endpoint takes is refused from its declared
// length, before a byte of it is read.
std::optional<Res> tooLarge(Relay& relay, const Req& req) {
  if (!req.hasHeader("Content-Length")) return std::nullopt;
  int64_t cap = streamsBody(req) ? relay.config().limits.maxFileBytes + 64 * 1024
                                 : static_cast<int64_t>(kMaxJsonBody);
  const std::string v = req.header("Content-Length");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc() && end == v.data() + v.size() && n >= 0 && n <= cap) return std::nullopt;
  Res res = refusalReply(Refusal{413, "too_large", "the request is too large for this relay"});
  res.close = true;
  return res;
}

// Answers req; says which route it took, for the metrics.
http::Response route(Relay& relay, http::Request& req, std::string_view& method,
                     std::string_view& pattern) {
  if (auto refused = tooLarge(relay, req)) return std::move(*refused);
  bool pathKnown = false;
  for (const Route& route : routes()) {
    if (!matches(route.pattern, req.path, req.params)) continue;
    pathKnown = true;
    // Set before the method is compared, so DELETE on /api/me is counted under "/api/me" with the
    // method "other". The loop then goes on, because another row may have the same path with the
    // right method.
    pattern = route.pattern;
    if (route.method == req.method) {
      method = route.method;
      return route.run(relay, req);
    }
  }
  if (pathKnown) {
    return refusalReply(
        Refusal{405, "method_not_allowed", "this method is not allowed here"});
  }
  return refusalReply(Refusal{404, "not_found", "there is nothing at this address"});
}

}  // namespace

bool streamsBody(const http::Request& req) {
  return req.method == "POST" && req.path == "/api/files";
}

http::Response answer(Relay& relay, http::Request& req) {
  // Anything not in the table counts as "other": labels a client chooses
  // would let it grow the metrics without end.
  std::string_view method = "other", pattern = "other";
  http::Response res = route(relay, req, method, pattern);
  // Counted by the edge once the reply is out, with the time it took.
  res.routeMethod = method;
  res.routePattern = pattern;
  return res;
}

}  // namespace mervanto::relay
