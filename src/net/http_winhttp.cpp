// The exchange over WinHTTP, in its synchronous form: one request handle per
// exchange on the process's one session, which keeps connections open
// between requests. Certificates are checked against the Windows store, and
// proxies come from the environment variables when they name one for the
// scheme, else from the system's settings; loopback hosts are always reached
// directly. A body of unknown size is framed in chunks here, as WinHTTP
// leaves that to its caller (no caller sends one yet: see
// streamsRequestBodies). Limits are kept by handing each blocking call
// the time that is left.
#include "net/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>

#include "core/url.h"
#include "net/http_exchange.h"
#include "net/proxy.h"
#include "platform/text_win32.h"

namespace mervanto {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kBufferSize = 64 * 1024;

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

// Wine's WinHTTP reports a wait that ran out as the socket's error.
constexpr DWORD kSocketTimedOut = 10060;  // WSAETIMEDOUT

bool isTimeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == kSocketTimedOut; }

// WinHTTP's own error codes, worded like the Linux client's messages where
// the two libraries fail for the same reason.
std::string winhttpText(DWORD code, const URL& url) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "failed to connect to " + url.hostname() + ": could not connect to server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve host: " + url.hostname();
    case ERROR_WINHTTP_TIMEOUT:
    case kSocketTimedOut:
      return "operation timed out";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the server closed the connection";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid reply from server";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS connection to " + url.hostname() + " failed: " + systemErrorText(code);
    default:
      break;
  }
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : L"";
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "WinHTTP error " + std::to_string(code);
  return fromWide(text);
}

// The redirect target as a person should see it: resolved against the
// request URL, with any password replaced.
Result<std::string> redirectTarget(const URL& base, const std::string& location) {
  std::string absolute;
  if (auto parsed = parseURL(location); parsed && !parsed->scheme.empty()) {
    absolute = location;
  } else if (location.starts_with("//")) {
    absolute = base.scheme + ":" + location;
  } else if (location.starts_with("/")) {
    absolute = base.scheme + "://" + base.host + location;
  } else {
    std::string dir =
        base.rawPath.empty() ? "/" : base.rawPath.substr(0, base.rawPath.rfind('/') + 1);
    absolute = base.scheme + "://" + base.host + (location.starts_with("?") ? base.rawPath : dir) +
               location;
  }
  auto target = parseURL(absolute);
  if (!target) return fail("failed to parse Location header {}: {}", location, target.error());
  return target->redacted();
}

// The reply head as WinHTTP gives it back: the status line and then one
// header a line.
void readHead(std::string_view head, Reply& reply) {
  bool statusLine = true;
  while (!head.empty()) {
    size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    if (statusLine) {
      statusLine = false;
      continue;
    }
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      reply.headers.emplace_back(std::string(trimHeaderText(line.substr(0, colon))),
                                 std::string(trimHeaderText(line.substr(colon + 1))));
    }
  }
}

// The proxy server as WinHTTP names one: "host:port", without the scheme or
// any user name.
std::wstring proxyServer(const std::string& proxyUrl) {
  auto parsed =
      parseURL(proxyUrl.find("://") == std::string::npos ? "http://" + proxyUrl : proxyUrl);
  if (!parsed) return toWide(proxyUrl);
  std::string port =
      parsed->port().empty() ? (parsed->scheme == "https" ? "443" : "80") : parsed->port();
  std::string host = parsed->hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return toWide(host + ":" + port);
}

}  // namespace

Result<> checkRequestUrl(const std::string& url) {
  auto parsed = parseURL(url);
  if (!parsed) return fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return fail("parse \"{}\": unsupported URL scheme", url);
  if (parsed->hostname().empty()) return fail("parse \"{}\": no host in URL", url);
  return {};
}

// One WinHTTP session per way of reaching servers (the system's proxy
// settings, direct, or one named proxy): the proxy is a session's setting,
// and each session keeps its own connections open between requests.
struct Http::State {
  ProxyEnv proxies = ProxyEnv::fromEnvironment();
  std::map<std::wstring, Handle> sessions;

  // kSystem, kDirect or a proxy server; null when WinHTTP cannot start.
  HINTERNET session(const std::wstring& route) {
    Handle& h = sessions[route];
    if (h) return h.h;
    if (route == kSystem) {
      // The automatic setting follows the system's proxy configuration, PAC
      // scripts included; older systems (and Wine) may only know the
      // default one.
      h.h = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, 0);
      if (!h) {
        h.h = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
      }
    } else if (route == kDirect) {
      h.h = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, 0);
    } else {
      h.h = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NAMED_PROXY, route.c_str(), L"<local>", 0);
    }
    return h.h;
  }

  static constexpr const wchar_t* kSystem = L"";
  static constexpr const wchar_t* kDirect = L"direct";

  // The environment's proxy when it names one for the scheme (or direct
  // when NO_PROXY excludes the host), else the system's settings; loopback
  // hosts always direct.
  std::wstring routeFor(const URL& url) const {
    const std::string& named = url.scheme == "https" ? proxies.httpsProxy : proxies.httpProxy;
    int port =
        url.port().empty() ? (url.scheme == "https" ? 443 : 80) : std::atoi(url.port().c_str());
    std::string proxy = proxyFor(proxies, url.scheme, url.hostname(), port);
    if (alwaysDirect(url.hostname()) || (!named.empty() && proxy.empty())) return kDirect;
    if (!proxy.empty()) return proxyServer(proxy);
    return kSystem;
  }
};

Http::Http() : state_(std::make_unique<State>()) {}

Http::~Http() = default;

bool Http::streamsRequestBodies() { return false; }

namespace {

// One exchange: the handles, the clock and what has happened so far.
class Exchange {
 public:
  Exchange(HINTERNET session, const HttpLimits& limits, Request& req, ReplySink& sink, URL url)
      : session_(session),
        limits_(limits),
        req_(req),
        sink_(sink),
        url_(std::move(url)),
        start_(Clock::now()) {}

  Result<Reply> run() {
    if (auto r = open(); !r) return failed(r.error());
    if (auto r = sendRequest(); !r) return failed(r.error());
    if (auto r = receiveHead(); !r) return failed(r.error());
    readBody();
    return std::move(reply_);
  }

 private:
  Unexpected failed(const Error& cause) const {
    return Unexpected(requestError(req_.method, req_.url, cause));
  }

  Error lastError(DWORD code = GetLastError()) const {
    if (isTimeout(code) && pastDeadline()) {
      auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - start_);
      return errorf("operation timed out after {} milliseconds", spent.count());
    }
    return Error(winhttpText(code, url_));
  }

  // A body read or write that failed: a wait that ran out before the
  // exchange's own limit is the stall limit.
  Error bodyError(DWORD code) const {
    if (isTimeout(code) && !pastDeadline()) return stallError(limits_.stall);
    return lastError(code);
  }

  bool pastDeadline() const {
    return req_.deadline.count() > 0 && Clock::now() - start_ >= req_.deadline;
  }

  // The time a blocking call may take: `most`, cut to what is left of the
  // exchange's limit; 0 means no limit to WinHTTP.
  int waitFor(milliseconds most) const {
    if (req_.deadline.count() > 0) {
      auto left = req_.deadline - std::chrono::duration_cast<milliseconds>(Clock::now() - start_);
      left = std::max(left, milliseconds(1));
      most = most.count() > 0 ? std::min(most, left) : left;
    }
    return static_cast<int>(std::min<int64_t>(most.count(), INT32_MAX));
  }

  // receive: the wait for each read (the reply head's included); send: for
  // each write of the body, so that a peer that stops taking it is noticed.
  void setWaits(milliseconds receive, milliseconds send = milliseconds(0)) {
    int connect = waitFor(limits_.connect);
    int receiveWait = waitFor(receive);
    WinHttpSetTimeouts(request_.h, connect, connect, waitFor(send), receiveWait);
    // The wait for the reply head has a setting of its own.
    DWORD headWait = receiveWait == 0 ? INFINITE : DWORD(receiveWait);
    WinHttpSetOption(request_.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWait,
                     sizeof headWait);
  }

  Result<> open() {
    std::string port = url_.port();
    int portNumber =
        url_.scheme == "https" ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    if (!port.empty()) std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (!session_) return fail("could not start the HTTP client");
    connection_.h = WinHttpConnect(session_, toWide(url_.hostname()).c_str(),
                                   static_cast<INTERNET_PORT>(portNumber), 0);
    if (!connection_) return Unexpected(lastError());

    std::string target = url_.rawPath.empty() ? "/" : url_.rawPath;
    if (!url_.rawQuery.empty()) target += "?" + url_.rawQuery;
    request_.h =
        WinHttpOpenRequest(connection_.h, toWide(req_.method).c_str(), toWide(target).c_str(),
                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           url_.scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
    if (!request_) return Unexpected(lastError());

    // Redirects are the caller's to judge; cookies and stored credentials
    // have no place in the exchange.
    DWORD off =
        WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(request_.h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    return {};
  }

  std::wstring requestHeaders(bool chunked) const {
    std::string lines;
    for (const auto& [name, value] : req_.headers) lines += name + ": " + value + "\r\n";
    bool sendsLength = req_.method == "POST" || req_.method == "PUT" || req_.method == "PATCH";
    if (chunked) {
      lines += "Transfer-Encoding: chunked\r\n";
    } else if (req_.body) {
      lines += "Content-Length: " + std::to_string(req_.body->size()) + "\r\n";
    } else if (sendsLength) {
      lines += "Content-Length: 0\r\n";
    }
    return toWide(lines);
  }

  Result<> write(std::string_view bytes) {
    while (!bytes.empty()) {
      DWORD wrote = 0;
      if (!WinHttpWriteData(request_.h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote))
        return Unexpected(bodyError(GetLastError()));
      bytes.remove_prefix(wrote);
    }
    return {};
  }

  Result<> sendRequest() {
    bool chunked = req_.body && req_.body->size() < 0;
    // WinHTTP takes the total length in 32 bits; a larger body is announced
    // by the Content-Length header of requestHeaders alone, with no total,
    // as WinHTTP documents for bodies over 4 GiB.
    bool sized = req_.body && !chunked && req_.body->size() <= int64_t(0xFFFFFFFF);
    DWORD total =
        sized ? static_cast<DWORD>(req_.body->size()) : WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
    setWaits(limits_.replyHeaders, limits_.stall);
    std::wstring headers = requestHeaders(chunked);
    if (!WinHttpSendRequest(request_.h, headers.c_str(), static_cast<DWORD>(headers.size()),
                            WINHTTP_NO_REQUEST_DATA, 0, total, 0)) {
      return Unexpected(lastError());
    }
    if (!req_.body) return {};
    std::string buf(kBufferSize, '\0');
    int64_t sent = 0;
    for (;;) {
      auto n = req_.body->read(std::span<char>(buf.data(), buf.size()));
      if (!n) return Unexpected(n.error());
      if (*n == 0) break;
      std::string_view piece(buf.data(), *n);
      if (chunked) {
        char size[20];
        auto end = std::to_chars(size, size + sizeof size, *n, 16).ptr;
        if (auto r = write(std::string(size, end) + "\r\n"); !r) return r;
        if (auto r = write(piece); !r) return r;
        if (auto r = write("\r\n"); !r) return r;
      } else if (auto r = write(piece); !r) {
        return r;
      }
      sent += static_cast<int64_t>(*n);
      if (!chunked && sent >= req_.body->size()) break;
    }
    if (chunked) return write("0\r\n\r\n");
    return {};
  }

  Result<> receiveHead() {
    // From here on the wait is the one for the reply headers.
    setWaits(limits_.replyHeaders);
    if (!WinHttpReceiveResponse(request_.h, nullptr)) {
      DWORD code = GetLastError();
      if (isTimeout(code) && !pastDeadline()) return fail("timeout awaiting response headers");
      if (code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE) return fail("empty reply");
      return Unexpected(lastError(code));
    }
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request_.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    reply_.status = static_cast<int>(status);
    size = 0;
    WinHttpQueryHeaders(request_.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring head(size / sizeof(wchar_t), L'\0');
    if (size > 0 && WinHttpQueryHeaders(request_.h, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                        WINHTTP_HEADER_NAME_BY_INDEX, head.data(), &size,
                                        WINHTTP_NO_HEADER_INDEX)) {
      head.resize(size / sizeof(wchar_t));
      readHead(fromWide(head), reply_);
    }
    reply_.contentLength = announcedLength(reply_);
    if (refusesRedirect(req_, reply_)) {
      auto target = redirectTarget(url_, reply_.header("Location"));
      if (!target) return Unexpected(target.error());
      return Unexpected(redirectRefusal(*target));
    }
    sink_.begin(reply_);
    return {};
  }

  // The body into the sink; a failure here is the reply's readError.
  void readBody() {
    setWaits(limits_.stall);
    std::string buf(kBufferSize, '\0');
    for (;;) {
      DWORD got = 0;
      if (!WinHttpReadData(request_.h, buf.data(), static_cast<DWORD>(buf.size()), &got)) {
        reply_.readError = bodyError(GetLastError());
        return;
      }
      if (got == 0) return;
      auto more = sink_.take(std::string_view(buf.data(), got));
      if (!more) {
        reply_.readError = more.error();
        return;
      }
      if (!*more) return;
    }
  }

  HINTERNET session_;
  const HttpLimits& limits_;
  Request& req_;
  ReplySink& sink_;
  URL url_;
  Clock::time_point start_;
  Handle connection_;
  Handle request_;  // closed before the connection: declared after it
  Reply reply_;
};

}  // namespace

Result<Reply> Http::send(Request& req, ReplySink& sink) {
  auto url = parseURL(req.url);
  if (!url) return fail(url.error());
  HINTERNET session = state_->session(state_->routeFor(*url));
  Exchange ex(session, limits, req, sink, std::move(*url));
  return ex.run();
}

}  // namespace mervanto
