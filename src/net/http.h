#pragma once
// One HTTP exchange over the process's HTTP client (libcurl on Linux,
// WinHTTP on Windows): the request with its headers and streamed body, the
// reply's status and headers, and the reply body handed to a sink chunk by
// chunk. Nothing here holds a whole body.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace mervanto {

// A request body read once in order from its start. read fills at most
// buf.size() bytes and gives how many it wrote, 0 at the end. A body whose
// size is -1 is sent chunked, as it comes.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual int64_t size() const = 0;
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

// An in-memory body.
class TextBody : public BodySource {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  int64_t size() const override { return static_cast<int64_t>(text_.size()); }
  Result<size_t> read(std::span<char> buf) override;

 private:
  std::string text_;
  size_t at_ = 0;
};

struct Request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::unique_ptr<BodySource> body;  // none: no body; else sent with its length
  // Whether the body could be sent again. A server's 307 or 308 to a request
  // whose body is a one-pass stream is handed back as the reply rather than
  // refused as a redirect, since following it was never possible.
  bool replayable = true;
  // Limit over the whole exchange, from connecting to the last body byte;
  // zero for none.
  std::chrono::milliseconds deadline{0};

  void setHeader(std::string name, std::string value);
};

// Checks that text is a URL a request can be sent to.
Result<> checkRequestUrl(const std::string& url);

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t contentLength = -1;  // -1 when the reply announced none
  // Set when the body broke off after the headers had arrived: the client's
  // error as it reports it, or the sink's own.
  std::optional<Error> readError;

  // The first header of that name, matched without regard to case; empty when absent.
  std::string header(std::string_view name) const;
};

// Where a reply's body goes. begin is called once the final headers are in,
// before any body byte; take gets the body in order and may stop the reading
// early (false) without that being an error.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void begin(const Reply&) {}
  virtual Result<bool> take(std::string_view chunk) = 0;
};

// Collects at most `limit` bytes of a body and stops reading there.
class BoundedText : public ReplySink {
 public:
  explicit BoundedText(size_t limit) : limit_(limit) {}
  Result<bool> take(std::string_view chunk) override;
  const std::string& text() const { return text_; }

 private:
  size_t limit_;
  std::string text_;
};

// The time limits of the HTTP client. Fixed for the program; tests shorten them.
struct HttpLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(20)};
  std::chrono::milliseconds replyHeaders{std::chrono::seconds(300)};  // from the request's end
  std::chrono::milliseconds jsonCall{std::chrono::seconds(120)};
  // The longest a body, either way, may go without a byte moving. The wait
  // for the reply headers is not part of it: that one is replyHeaders.
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
};

// The process's one HTTP client (a libcurl easy handle, or a WinHTTP
// session), whose connection stays open between requests, with the settings
// read from the environment once.
class Http {
 public:
  Http();
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  HttpLimits limits;

  // Sends the request and passes the reply body to sink. Fails when no reply
  // arrived (no connection, TLS, a limit, a refused redirect), naming the
  // method and URL; a failure after the reply headers is Reply::readError.
  Result<Reply> send(Request& req, ReplySink& sink);

  // Whether a body of unknown size (BodySource::size() below zero) goes out
  // in chunks by a road that tests have run. WinHTTP's chunked road has
  // never been run by a test (Wine's WinHTTP cannot send it), so there the
  // callers send a body of known length instead.
  static bool streamsRequestBodies();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mervanto
