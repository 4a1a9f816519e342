/*
 * Connects the HTTP library to the relay's functions. A request first meets the pre-routing
 * handler, which starts its clock and can refuse it for its path or declared length; then the
 * route that matches; then the error handler, if the status is an error; and last the logger. JSON
 * routes with a body read named text members from it, pass them to one function and send what that
 * returns, while upload and download write the response themselves. The handlers run after
 * installRoutes() has returned, so what they capture must still exist then.
 */
#include "relay/routes.h"

#include <chrono>
#include <exception>

#include "core/utf8.h"
#include "relay/accounts.h"
#include "relay/auth.h"
#include "relay/files.h"
#include "relay/log.h"
#include "relay/pages.h"

namespace mervanto::relay {
namespace {

using Req = httplib::Request;
using Res = httplib::Response;
using Reader = httplib::ContentReader;
using SteadyTime = std::chrono::steady_clock::time_point;

// Each request is served start to end on one thread, so the start time can
// wait there for the log line.
thread_local SteadyTime requestStart{};

// Supplies the text for an error status that arrived without a body. A status not listed falls by
// its range: 503 gives the internal-problem text, 429 the plain refusal.
const char* reasonFor(int status) {
  switch (status) {
    case 400: return "the request is not valid";
    case 404: return "there is nothing at this address";
    case 405: return "this method is not allowed here";
    case 413: return "the request is too large";
    case 414: return "the request address is too long";
    case 415: return "the request body has the wrong type";
    case 416: return "the requested range is not available";
    default: return status >= 500 ? "the relay hit an internal problem; try again later"
                                  : "the request was refused";
  }
}

// Coarser than reasonFor(): 414 and 415 have their own text there but share bad_request here.
std::string codeFor(int status) {
  switch (status) {
    case 404: return "not_found";
    case 405: return "method_not_allowed";
    case 413: return "too_large";
    default: return status >= 500 ? "internal" : "bad_request";
  }
}

void logRequest(const Req& req, const Res& res) {
  double ms = 0;
  if (requestStart != SteadyTime{}) {
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - requestStart)
             .count();
  }
  // Cleared so that a later request on this thread that fails before the pre-routing handler logs
  // 0.0ms, not the time since this one began.
  requestStart = SteadyTime{};
  // The path only: no query, no headers, no body. Paths hold file IDs and
  // emails, never a token, a code or a signature.
  logLine(fmt::format("{} {} {} {} {:.1f}ms", req.remote_addr, req.method, req.path, res.status, ms));
}

// A body the handler will not read means the connection cannot carry
// another request.
void closeIfBodyLeft(const Req& req, Res& res) {
  // A chunked body announces no length, so the header alone counts as a body. Bytes left unread
  // would be taken for the start of the next request.
  if (req.has_header("Transfer-Encoding") ||
      (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
    res.set_header("Connection", "close");
  }
}

}  // namespace

void installRoutes(httplib::Server& server, Relay& relay) {
  // A file of full size must still fit with what is sent around it: a limit of 1048576 bytes gives
  // a cap of 1114112.
  const int64_t uploadCap = relay.config().limits.maxFileBytes + 64 * 1024;
  // The library has one limit for the whole server, so it has to be the largest; the pre-routing
  // handler holds a declared length on other routes to kMaxJsonBody.
  server.set_payload_max_length(static_cast<size_t>(uploadCap));

  server.set_pre_routing_handler([uploadCap](const Req& req, Res& res) {
    requestStart = std::chrono::steady_clock::now();
    // Paths are decoded before routing; bytes that are not UTF-8 can be no
    // email or file ID here.
    if (!validUtf8(req.path)) {
      sendRefusal(res, Refusal{400, "bad_request", "the request address is not valid UTF-8"});
      return httplib::Server::HandlerResponse::Handled;
    }
    // Refuse oversized bodies before a byte of them is read.
    if (req.has_header("Content-Length")) {
      int64_t cap = (req.path == "/api/files" && req.method == "POST")
                        ? uploadCap
                        : static_cast<int64_t>(kMaxJsonBody);
      const std::string v = req.get_header_value("Content-Length");
      char* end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 10);
      // The whole value must be a number from 0 to cap. An empty value leaves end at the start,
      // 12x leaves it on the x, and a number too big for long long comes back as the largest one,
      // which exceeds the cap; all get the same 413.
      if (end == v.c_str() || *end != '\0' || n < 0 || n > cap) {
        sendRefusal(res, Refusal{413, "too_large", "the request is too large for this relay"});
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Unhandled passes the request on to the routes; Handled, as above, ends it with the refusal
    // already written.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_logger(logRequest);
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const Req&, Res& res) {
    // A body means that a handler has written its own refusal, which must not be replaced.
    if (!res.body.empty() || res.status == 416) return httplib::Server::HandlerResponse::Unhandled;
    sendRefusal(res, Refusal{res.status, codeFor(res.status), reasonFor(res.status)});
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const Req&, Res& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    // An exception_ptr cannot be inspected directly, so it is thrown again to reach its message.
    // One not derived from std::exception keeps the default text.
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    sendRefusal(res, internal(Error(what)).error());
  });

  // The handlers below copy this pointer and use it on later requests, so the relay must outlive
  // the serving.
  Relay* r = &relay;
  // Turns a handler that returns an Outcome into one the library accepts, so a body that cannot be
  // read and a refusal by the called function both leave through sendOutcome().
  auto json = [](auto handler) {
    return [handler](const Req& req, Res& res, const Reader& reader) {
      sendOutcome(res, handler(req, reader));
    };
  };

  server.Post("/api/auth/challenge", json([r](const Req& req, const Reader& reader) -> Outcome<Reply> {
    // Values are taken by their position in the name list, here and in the routes below, so a name
    // and its index must change together.
    auto m = readTextMembers(reader, std::array<std::string_view, 1>{"email"});
    if (!m) return std::unexpected(m.error());
    return issueChallenge(*r, req.remote_addr, (*m)[0]);
  }));
  server.Post("/api/auth/token", json([r](const Req&, const Reader& reader) -> Outcome<Reply> {
    auto m = readTextMembers(reader, std::array<std::string_view, 2>{"challenge_id", "signature"});
    if (!m) return std::unexpected(m.error());
    return exchangeToken(*r, (*m)[0], (*m)[1]);
  }));
  server.Post("/api/register", json([r](const Req& req, const Reader& reader) -> Outcome<Reply> {
    auto m = readTextMembers(reader, std::array<std::string_view, 2>{"email", "public_key"});
    if (!m) return std::unexpected(m.error());
    return registerAccount(*r, req.remote_addr, (*m)[0], (*m)[1]);
  }));
  server.Post("/api/register/verify", json([r](const Req&, const Reader& reader) -> Outcome<Reply> {
    auto m = readTextMembers(
        reader, std::array<std::string_view, 4>{"email", "code", "challenge_id", "signature"});
    if (!m) return std::unexpected(m.error());
    return verifyAccount(*r, (*m)[0], (*m)[1], (*m)[2], (*m)[3]);
  }));
  server.Get("/api/me", [r](const Req& req, Res& res) { sendOutcome(res, describeAccount(*r, req)); });
  server.Put("/api/key", json([r](const Req& req, const Reader& reader) -> Outcome<Reply> {
    // The session is checked before the body is even read.
    if (auto who = signedIn(*r, req); !who) return std::unexpected(who.error());
    auto m = readTextMembers(
        reader, std::array<std::string_view, 6>{"public_key", "challenge_id", "signature",
                                                "transition_statement", "old_signature",
                                                "new_signature"});
    if (!m) return std::unexpected(m.error());
    auto& v = *m;
    // KeyChange is filled by position too, in the order of the names above.
    return rotateKey(*r, req, KeyChange{v[0], v[1], v[2], v[3], v[4], v[5]});
  }));
  server.Post("/api/key/refresh", json([r](const Req&, const Reader& reader) -> Outcome<Reply> {
    auto m = readTextMembers(
        reader, std::array<std::string_view, 4>{"email", "public_key", "challenge_id", "signature"});
    if (!m) return std::unexpected(m.error());
    return refreshKey(*r, (*m)[0], (*m)[1], (*m)[2], (*m)[3]);
  }));
  server.Get("/api/users/([^/]+)/key", [r](const Req& req, Res& res) {
    sendOutcome(res, userKey(*r, req, req.matches[1].str()));
  });
  server.Get("/api/info", [r](const Req&, Res& res) { sendOutcome(res, serverInfo(*r)); });
  server.Get("/api/files", [r](const Req& req, Res& res) { sendOutcome(res, listFiles(*r, req)); });
  // uploadFile() gets the reader itself, so the body need not be held in memory before it starts.
  server.Post("/api/files", [r](const Req& req, Res& res, const Reader& reader) {
    uploadFile(*r, req, res, reader);
  });
  server.Get("/api/files/([^/]+)/download", [r](const Req& req, Res& res) {
    // HEAD is routed to GET handlers; it must not use up a download.
    if (req.method == "HEAD") {
      return sendRefusal(res, Refusal{405, "method_not_allowed", "use GET to download a file"});
    }
    downloadFile(*r, req, res, req.matches[1].str());
  });
  // Cannot catch a download: the pattern must match the whole path and its group excludes the
  // slash, so /api/files/abc/download does not fit and the order of the two routes does not
  // matter.
  server.Get("/api/files/([^/]+)", [r](const Req& req, Res& res) {
    sendOutcome(res, describeFile(*r, req, req.matches[1].str()));
  });
  server.Delete("/api/files/([^/]+)", [r](const Req& req, Res& res, const Reader&) {
    // The handler takes a reader, which leaves the body to it, and it reads none.
    closeIfBodyLeft(req, res);
    sendOutcome(res, deleteFile(*r, req, req.matches[1].str()));
  });

  auto html = [](Res& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "text/html; charset=utf-8");
  };
  server.Get("/f/([^/]+)", [r, html](const Req& req, Res& res) {
    std::string id = req.matches[1].str();
    // Only the form of the ID is checked. The page is built without a storage lookup here, so a
    // well-formed ID gets 200 even if no such file exists.
    if (!isFileId(id)) return html(res, 404, notFoundPage());
    html(res, 200, filePage(r->config().publicUrl, id));
  });
  server.Get("/terms", [r, html](const Req&, Res& res) {
    html(res, 200, termsPage(r->config().publicUrl));
  });
  server.Get("/guides", [r, html](const Req&, Res& res) {
    html(res, 200, guidesPage(r->config().publicUrl));
  });
}

}  // namespace mervanto::relay
