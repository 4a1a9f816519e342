// The exchange runs inside one curl_easy_perform; its callbacks keep the
// state that libcurl does not: where the reply headers end (so that a failure
// before them is "no reply" and one after them a broken body), the refusal of
// redirects at the headers, and the wait for the reply headers, which libcurl
// has no setting for and which is watched from the progress callback, as is
// a body that stops moving (libcurl's own low-speed limit would count the
// wait for the reply headers as a stall too).
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/quote.h"
#include "core/text.h"
#include "net/curl_headers.h"
#include "net/http.h"
#include "net/http_exchange.h"
#include "net/proxy.h"

namespace mervanto {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kBufferSize = 64 * 1024;

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  Result<> set(const std::string& url) {
    if (CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
      return fail("parse {}: {}", quote(url), curl_url_strerror(rc));
    }
    return {};
  }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    if (curl_url_get(h, part, &v, flags) != CURLUE_OK) return {};
    std::string out(v);
    curl_free(v);
    return out;
  }
};

// The redirect target as a person should see it: resolved against the request
// URL, with any password replaced.
Result<std::string> redirectTarget(const std::string& requestUrl, const std::string& location) {
  CurlUrl u;
  curl_url_set(u.h, CURLUPART_URL, requestUrl.c_str(), 0);
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail("failed to parse Location header {}: {}", quote(location), curl_url_strerror(rc));
  }
  char* password = nullptr;
  if (curl_url_get(u.h, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK) {
    curl_free(password);
    curl_url_set(u.h, CURLUPART_PASSWORD, "xxxxx", 0);
  }
  return u.get(CURLUPART_URL);
}

}  // namespace

Result<> checkRequestUrl(const std::string& url) {
  CurlUrl u;
  return u.set(url);
}

struct Http::State {
  CURL* easy = curl_easy_init();
  ProxyEnv proxies = ProxyEnv::fromEnvironment();
  // CAs named the way users name them for command-line HTTP tools: a file
  // from CURL_CA_BUNDLE or else SSL_CERT_FILE (never both), and a folder
  // from SSL_CERT_DIR trusted beside it. Each takes the place of libcurl's
  // built-in file or folder of the same kind.
  std::string caFile =
      !envValue("CURL_CA_BUNDLE").empty() ? envValue("CURL_CA_BUNDLE") : envValue("SSL_CERT_FILE");
  std::string caDir = envValue("SSL_CERT_DIR");
  char errbuf[CURL_ERROR_SIZE] = {};

  ~State() { curl_easy_cleanup(easy); }
};

namespace {

// One exchange's bookkeeping, shared with the libcurl callbacks.
struct Exchange {
  Request& req;
  ReplySink& sink;
  const HttpLimits& limits;
  Reply reply{};
  bool headersDone = false;
  bool sinkStopped = false;
  std::optional<Error> abort{};  // our own reason for stopping the transfer
  int64_t bodySent = 0;
  std::optional<Clock::time_point> requestEnd{};
  // When a body byte last moved either way (or the body's turn began), and
  // the counts libcurl last reported.
  Clock::time_point lastMoved = Clock::now();
  curl_off_t seenDown = 0, seenUp = 0;

  // Called when the last header of a final (not 1xx) reply has arrived.
  bool finishHeaders() {
    reply.contentLength = announcedLength(reply);
    if (refusesRedirect(req, reply)) {
      auto target = redirectTarget(req.url, reply.header("Location"));
      abort = target ? redirectRefusal(*target) : target.error();
      return false;
    }
    headersDone = true;
    lastMoved = Clock::now();
    sink.begin(reply);
    return true;
  }

  void markRequestEnd() {
    if (!requestEnd) requestEnd = Clock::now();
  }

  // Whether a body is on its way now, as opposed to the connection being
  // made or the reply headers being awaited, which have limits of their own.
  bool bodyMoving() const { return headersDone || (connected && !requestEnd); }

  bool connected = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (ex.headersDone) return line.size();  // trailers
  if (line.starts_with("HTTP/")) {
    ex.reply.headers.clear();
    size_t sp = line.find(' ');
    std::string_view code = sp == std::string_view::npos ? "" : line.substr(sp + 1, 3);
    ex.reply.status = 0;
    std::from_chars(code.data(), code.data() + code.size(), ex.reply.status);
  } else if (trimHeaderText(line).empty()) {
    if (ex.reply.status >= 200 && !ex.finishHeaders()) return 0;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    ex.reply.headers.emplace_back(std::string(trimHeaderText(line.substr(0, colon))),
                                  std::string(trimHeaderText(line.substr(colon + 1))));
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  ex.lastMoved = Clock::now();
  auto more = ex.sink.take(std::string_view(data, size * n));
  if (!more) {
    ex.abort = more.error();
    return 0;
  }
  if (!*more) {
    ex.sinkStopped = true;
    return 0;
  }
  return size * n;
}

size_t onRead(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  auto got = ex.req.body->read(std::span<char>(data, size * n));
  if (!got) {
    ex.abort = got.error();
    return CURL_READFUNC_ABORT;
  }
  ex.bodySent += static_cast<int64_t>(*got);
  // A source that took long to give its bytes (still being made) has not
  // stalled the transfer: the wait was ours.
  ex.lastMoved = Clock::now();
  if (*got == 0 || (ex.req.body->size() >= 0 && ex.bodySent >= ex.req.body->size()))
    ex.markRequestEnd();
  return *got;
}

// The connection is ready and the request about to go out.
int onConnected(void* user, char*, char*, int, int) {
  auto& ex = *static_cast<Exchange*>(user);
  ex.connected = true;
  ex.lastMoved = Clock::now();
  if (!ex.req.body || ex.req.body->size() == 0) ex.markRequestEnd();
  return CURL_PREREQFUNC_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& ex = *static_cast<Exchange*>(user);
  Clock::time_point now = Clock::now();
  if (down != ex.seenDown || up != ex.seenUp) {
    ex.seenDown = down;
    ex.seenUp = up;
    ex.lastMoved = now;
  }
  if (!ex.headersDone && ex.requestEnd && now - *ex.requestEnd > ex.limits.replyHeaders) {
    ex.abort = Error("timeout awaiting response headers");
    return 1;
  }
  // A peer that keeps the connection open but stops taking or giving bytes
  // (a stuck proxy or relay) would otherwise hold the transfer for ever.
  if (ex.bodyMoving() && now - ex.lastMoved > ex.limits.stall) {
    ex.abort = stallError(ex.limits.stall);
    return 1;
  }
  return 0;
}

// Verification failures that naming a CA would cure: the certificate's
// issuer is not among the CAs this machine trusts (a relay with a private
// CA, most often), as opposed to an expired certificate or another name.
bool issuerUnknown(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

constexpr std::string_view kPrivateCaHint =
    "; if the relay uses a private CA, name its certificate file in CURL_CA_BUNDLE (or "
    "SSL_CERT_FILE) or a folder of CA certificates in SSL_CERT_DIR";

// The first letter of libcurl's messages is a capital; ours start in lower case.
std::string curlMessage(CURLcode rc, const char* errbuf, long verifyResult) {
  // libcurl asks to rewind a streamed body when the connection it was sent
  // on died (typically a reused one the server had closed, or the server
  // stopped reading and hung up) and it wants to send it again; the body is
  // read once, so it reports the rewind, not what happened.
  if (rc == CURLE_SEND_FAIL_REWIND) return "the server closed the connection";
  std::string text = *errbuf ? errbuf : curl_easy_strerror(rc);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  if (rc == CURLE_PEER_FAILED_VERIFICATION && issuerUnknown(verifyResult)) text += kPrivateCaHint;
  return text;
}

}  // namespace

Http::Http() : state_(std::make_unique<State>()) {}
Http::~Http() = default;

bool Http::streamsRequestBodies() { return true; }

Result<Reply> Http::send(Request& req, ReplySink& sink) {
  CURL* easy = state_->easy;
  if (!easy) return fail("could not start the HTTP client");
  // Options go back to their defaults each time; the open connection stays.
  curl_easy_reset(easy);

  CurlUrl url;
  if (auto r = url.set(req.url); !r) return fail(r.error());
  std::string scheme = url.get(CURLUPART_SCHEME);
  std::string portText = url.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::string proxy =
      proxyFor(state_->proxies, scheme, url.get(CURLUPART_HOST), std::atoi(portText.c_str()));

  Exchange ex{.req = req, .sink = sink, .limits = limits};
  state_->errbuf[0] = '\0';

  // The client's fixed settings.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state_->errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl's connect phase takes in the TLS handshake.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!state_->caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, state_->caFile.c_str());
  if (!state_->caDir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, state_->caDir.c_str());
  // Our own choice of proxy is final: an empty one means a direct connection,
  // and libcurl must not apply NO_PROXY a second time.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);

  // This request.
  curl_easy_setopt(easy, CURLOPT_CURLU, url.h);
  net::CurlHeaders headers;
  bool hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    headers.add(name + ": " + value);
    hasContentType = hasContentType || asciiEqualFold(name, "Content-Type");
  }
  // No "Expect: 100-continue" wait, and no Content-Type unless the caller set one.
  headers.add("Expect:");
  if (!hasContentType) headers.add("Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

  bool sendsLength = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &ex);
  } else if (sendsLength) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  if (req.method != "GET" && req.method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.deadline.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.deadline.count()));
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);

  CURLcode rc = curl_easy_perform(easy);
  curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);  // url.h dies with this scope
  if (rc == CURLE_OK || (ex.sinkStopped && rc == CURLE_WRITE_ERROR)) {
    if (!ex.headersDone) return Unexpected(requestError(req.method, req.url, Error("empty reply")));
    return std::move(ex.reply);
  }
  long verifyResult = X509_V_OK;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
  Error cause = ex.abort ? *ex.abort : Error(curlMessage(rc, state_->errbuf, verifyResult));
  if (ex.headersDone) {
    ex.reply.readError = std::move(cause);
    return std::move(ex.reply);
  }
  return Unexpected(requestError(req.method, req.url, cause));
}

}  // namespace mervanto
