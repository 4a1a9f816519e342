#include "relay/blobs/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/text.h"
#include "net/curl_headers.h"
#include "relay/blobs/digest.h"
#include "relay/blobs/s3_xml.h"

namespace mervanto::relay {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Escapes as the signature's canonical form does: everything but letters,
// digits and "-._~" as %XX in upper case.
std::string sigEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// One request's state, for libcurl's callbacks.
struct Transfer {
  const S3Request* request = nullptr;
  const S3Sink* sink = nullptr;
  S3Reply* reply = nullptr;
  std::chrono::milliseconds stall{0};
  size_t sent = 0;
  bool inHead = true;
  bool stopped = false;   // the sink said stop
  bool stalled = false;   // nothing moved for too long
  bool overflow = false;  // a reply body past what is kept
  curl_off_t lastTotal = -1;
  SteadyClock::time_point lastMove = SteadyClock::now();

  bool streaming() const { return sink && reply->status >= 200 && reply->status < 300; }
};

size_t readBody(char* out, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t n = std::min(size * count, t->request->body.size() - t->sent);
  std::memcpy(out, t->request->body.data() + t->sent, n);
  t->sent += n;
  return n;
}

size_t takeHeader(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 100 Continue, say) starts a new head.
    auto sp = line.find(' ');
    t->reply->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    t->reply->etag.clear();
    t->reply->contentLength = -1;
    t->inHead = true;
    return n;
  }
  if (line.empty()) {
    if (t->inHead && t->reply->status >= 200) {
      t->inHead = false;
      if (t->streaming() && t->sink->head &&
          !t->sink->head(t->reply->status, t->reply->contentLength)) {
        t->stopped = true;
        return 0;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = asciiLower(line.substr(0, colon));
  std::string_view value = trimSpace(line.substr(colon + 1));
  if (name == "etag") {
    t->reply->etag = std::string(value);
  } else if (name == "content-length") {
    if (auto v = headerInteger(value)) t->reply->contentLength = *v;
  }
  return n;
}

size_t takeBody(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t n = size * count;
  if (t->streaming()) {
    if (!t->sink->data(data, n)) {
      t->stopped = true;
      return 0;
    }
    // The time the sink waited for its reader is not a stall of the service.
    t->lastMove = SteadyClock::now();
    return n;
  }
  if (t->reply->body.size() + n > kMaxXmlBytes) {
    t->overflow = true;
    return 0;
  }
  t->reply->body.append(data, n);
  return n;
}

int progress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(p);
  if (t->sink && t->sink->stop && t->sink->stop()) {
    t->stopped = true;
    return 1;
  }
  auto now = SteadyClock::now();
  if (dlnow + ulnow != t->lastTotal) {
    t->lastTotal = dlnow + ulnow;
    t->lastMove = now;
    return 0;
  }
  if (now - t->lastMove > t->stall) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

struct S3Client::Handle {
  CURL* curl = curl_easy_init();
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> query) {
  for (auto& [name, value] : query) {
    name = sigEscape(name);
    value = sigEscape(value);
  }
  std::sort(query.begin(), query.end());
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out += '&';
    // A name without a value is written "name=": that is how it is signed.
    out += name + "=" + value;
  }
  return out;
}

S3Client::S3Client(S3Location location, S3Credentials credentials, S3Timeouts timeouts)
    : location_(std::move(location)), credentials_(std::move(credentials)), timeouts_(timeouts),
      sigv4_("aws:amz:" + location_.region + ":s3") {}

S3Client::~S3Client() = default;

std::unique_ptr<S3Client::Handle> S3Client::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void S3Client::giveBack(std::unique_ptr<Handle> h) {
  // A handle keeps its connection open for the next request; a few spare
  // ones are enough for the requests that run at once.
  constexpr size_t kIdleHandles = 16;
  std::lock_guard lock(mu_);
  if (idle_.size() < kIdleHandles) idle_.push_back(std::move(h));
}

std::string S3Client::url(const S3Request& r) const {
  std::string u = location_.endpoint + "/" + location_.bucket;
  if (!r.key.empty()) u += "/" + r.key;
  if (!r.query.empty()) u += "?" + canonicalQuery(r.query);
  return u;
}

std::string S3Client::describe(const S3Request& r) const {
  std::string what = "s3://" + location_.bucket;
  if (!r.key.empty()) what += "/" + r.key;
  return fmt::format("{} {}", r.method, what);
}

Result<S3Reply> S3Client::send(const S3Request& r, const S3Sink* sink) {
  auto handle = take();
  CURL* c = handle->curl;
  if (!c) return fail("{}: could not make a libcurl handle", describe(r));
  curl_easy_reset(c);
  S3Reply reply;
  Transfer t;
  t.request = &r;
  t.sink = sink;
  t.reply = &reply;
  t.stall = r.stall.count() > 0 ? std::min(r.stall, timeouts_.stall) : timeouts_.stall;

  std::string target = url(r);
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The store is named by its endpoint alone: no proxy from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(timeouts_.connect, t.stall).count()));
  curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4_.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, credentials_.accessKey.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, credentials_.secretKey.c_str());
  net::CurlHeaders headers;
  Sha256 sha;
  sha.update(r.body.data(), r.body.size());
  headers.add("x-amz-content-sha256: " + sha.hexDigest());
  // No "Expect:" header to turn off libcurl's 100-continue for large bodies:
  // libcurl 7.88 signs the empty header it then leaves out.
  if (!r.contentType.empty()) headers.add("Content-Type: " + r.contentType);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);

  std::string_view method = r.method;
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.empty() ? "" : r.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  } else if (method == "DELETE") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, takeHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, takeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // Options point at this frame's strings: cleared before the handle is reused.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    reply.status = status;
    giveBack(std::move(handle));
    return reply;
  }
  // A transfer the sink stopped is the caller's doing: not a failure of the
  // service.
  if (t.stopped) return fail("{}: stopped", describe(r));
  ++failures_;
  std::string cause;
  if (t.stalled) {
    cause = fmt::format("no data moved for {} s", t.stall.count() / 1000.0);
  } else if (t.overflow) {
    cause = "the reply is too large";
  } else {
    cause = curl_easy_strerror(rc);
  }
  return Unexpected(Error(fmt::format("{}: {}", describe(r), cause), ErrorKind::unavailable));
}

Error S3Client::replyError(const S3Request& r, const S3Reply& reply) {
  std::string detail;
  if (auto xml = parseXml(reply.body); xml && xml->name == "Error") {
    detail = xml->childText("Code");
    if (std::string m = xml->childText("Message"); !m.empty()) detail += ": " + m;
  }
  std::string text = fmt::format("{}: status {}{}", describe(r), reply.status,
                                 detail.empty() ? "" : " (" + detail + ")");
  // The keys refused, the service failing or overloaded: nothing a client
  // did, and it may pass.
  bool unavailable = reply.status >= 500 || reply.status == 401 || reply.status == 403 ||
                     reply.status == 429 || reply.status == 0;
  if (!unavailable) return Error(std::move(text));
  ++failures_;
  return Error(std::move(text), ErrorKind::unavailable);
}

}  // namespace mervanto::relay
