// The upload streams the sealed file from disk between the multipart head and
// tail, so memory does not grow with the file, and announces the exact length
// up front: the server sees a plain Content-Length body, never chunks. To a
// server that takes chunks, the payload can instead be sent while it is
// still being made, its size known only at the end.
#include <cerrno>
#include <cstring>
#include <istream>
#include <memory>

#include "core/text.h"
#include "net/client.h"
#include "net/multipart.h"
#include "openpgp/crypto/random.h"
#include "platform/files.h"

namespace mervanto {
namespace {

// Text of the C library's last error, in lower case like our other messages.
std::string systemError() {
  std::string text = std::strerror(errno);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A random boundary: 30 bytes from the secure random source as hex, so that
// it cannot turn up inside the encrypted file by design or by chance.
Result<std::string> randomBoundary() {
  auto bytes = openpgp::crypto::randomBytes(30);
  if (!bytes) return fail(bytes.error());
  return asciiLower(openpgp::toHex(*bytes));
}

size_t copyFrom(const std::string& text, size_t& at, std::span<char> buf) {
  size_t n = std::min(buf.size(), text.size() - at);
  std::memcpy(buf.data(), text.data() + at, n);
  at += n;
  return n;
}

// head, then exactly `size` bytes of the file, then tail.
class FormBody : public BodySource {
 public:
  FormBody(MultipartFrame frame, std::unique_ptr<std::streambuf> file, int64_t fileSize,
           std::string path, ProgressFn progress)
      : frame_(std::move(frame)),
        buffer_(std::move(file)),
        file_(buffer_.get()),
        fileSize_(fileSize),
        path_(std::move(path)),
        progress_(std::move(progress)) {}

  int64_t size() const override {
    return static_cast<int64_t>(frame_.head.size() + frame_.tail.size()) + fileSize_;
  }

  Result<size_t> read(std::span<char> buf) override {
    size_t n = 0;
    n += copyFrom(frame_.head, headAt_, buf.subspan(n));
    if (n < buf.size() && fileAt_ < fileSize_) {
      auto got = readFile(buf.subspan(n));
      if (!got) return fail(got.error());
      n += *got;
    }
    if (n < buf.size() && fileAt_ == fileSize_) n += copyFrom(frame_.tail, tailAt_, buf.subspan(n));
    sent_ += static_cast<int64_t>(n);
    if (progress_) progress_(sent_, size());
    return n;
  }

 private:
  Result<size_t> readFile(std::span<char> buf) {
    auto want = static_cast<std::streamsize>(
        std::min<int64_t>(static_cast<int64_t>(buf.size()), fileSize_ - fileAt_));
    file_.read(buf.data(), want);
    std::streamsize got = file_.gcount();
    if (file_.bad()) return fail("read {}: {}", path_, systemError());
    fileAt_ += got;
    if (got < want) {
      return fail("{} shrank to {} bytes while it was being sent", path_, fileAt_);
    }
    // The announced length must hold: a file that grew is refused, not cut.
    if (fileAt_ == fileSize_ && file_.peek() != std::istream::traits_type::eof()) {
      return fail("{} grew while it was being sent", path_);
    }
    return static_cast<size_t>(got);
  }

  MultipartFrame frame_;
  std::unique_ptr<std::streambuf> buffer_;
  std::istream file_;
  int64_t fileSize_;
  std::string path_;
  size_t headAt_ = 0;
  int64_t fileAt_ = 0;
  size_t tailAt_ = 0;
  ProgressFn progress_;
  int64_t sent_ = 0;
};

// head, then the payload as it comes (refused once it passes maxBytes), then tail.
class StreamFormBody : public BodySource {
 public:
  StreamFormBody(MultipartFrame frame, openpgp::ByteSource& payload, int64_t maxBytes)
      : frame_(std::move(frame)), payload_(payload), maxBytes_(maxBytes) {}

  int64_t size() const override { return -1; }

  Result<size_t> read(std::span<char> buf) override {
    size_t n = copyFrom(frame_.head, headAt_, buf);
    if (n == buf.size()) return n;
    if (!payloadEnded_) {
      // What the payload has now is handed over at once, not waited on.
      auto got =
          payload_.read(std::span(reinterpret_cast<uint8_t*>(buf.data() + n), buf.size() - n));
      if (!got) return fail(got.error());
      if (*got > 0) {
        payloadAt_ += static_cast<int64_t>(*got);
        // Stopping here aborts the request, so the server never sees a
        // whole form and keeps nothing of it.
        if (payloadAt_ > maxBytes_) {
          return Unexpected(Error(fmt::format("the upload passed {} bytes", maxBytes_),
                                  ErrorKind::tooLarge));
        }
        return n + *got;
      }
      payloadEnded_ = true;
    }
    return n + copyFrom(frame_.tail, tailAt_, buf.subspan(n));
  }

 private:
  MultipartFrame frame_;
  openpgp::ByteSource& payload_;
  int64_t maxBytes_;
  size_t headAt_ = 0, tailAt_ = 0;
  int64_t payloadAt_ = 0;
  bool payloadEnded_ = false;
};

// The body as the HTTP client takes it, noting whether all of it went:
// when it did and no reply came, the server may have the whole file.
class WatchedBody : public BodySource {
 public:
  explicit WatchedBody(std::unique_ptr<BodySource> inner) : inner_(std::move(inner)) {}
  int64_t size() const override { return inner_->size(); }
  Result<size_t> read(std::span<char> buf) override {
    auto n = inner_->read(buf);
    if (n) {
      taken_ += static_cast<int64_t>(*n);
      if ((*n == 0 && !buf.empty()) || (size() >= 0 && taken_ >= size())) whole_ = true;
    }
    return n;
  }
  bool whole() const { return whole_; }

 private:
  std::unique_ptr<BodySource> inner_;
  int64_t taken_ = 0;
  bool whole_ = false;
};

}  // namespace

Result<> Client::postForm(const std::string& contentType, std::unique_ptr<BodySource> body,
                          const ReplyReader& reply) {
  auto watched = std::make_unique<WatchedBody>(std::move(body));
  const WatchedBody& went = *watched;
  auto req = newRequest("POST", "/api/files", std::move(watched));
  if (!req) return fail(req.error());
  req->setHeader("Content-Type", contentType);
  // One pass over the body: a 307/308 cannot be followed, so it is answered as is.
  req->replayable = false;

  BoundedText text(kMaxReplyBytes);
  auto sent = http().send(*req, text);
  if (!sent && went.whole() && !sent.error().find(ErrorKind::redirect)) {
    // Sending it again blindly could store it twice.
    return fail("upload failed after the whole file was sent, so the relay may have stored it; "
                "check with `mervanto sent` before sending it again: {}",
                sent.error());
  }
  if (!sent) return fail("upload failed: {}", sent.error());
  return decodeResponse(*sent, text.text(), reply);
}

Result<> Client::uploadStream(const std::map<std::string, std::string>& fields,
                              openpgp::ByteSource& payload, int64_t maxBytes,
                              const ReplyReader& reply) {
  auto boundary = randomBoundary();
  if (!boundary) return fail(boundary.error());
  MultipartFrame frame = multipartFrame(fields, "file", "payload.pgp", std::move(*boundary));
  std::string contentType = frame.contentType();
  auto body = std::make_unique<StreamFormBody>(std::move(frame), payload, maxBytes);
  return postForm(contentType, std::move(body), reply);
}

Result<> Client::upload(const std::map<std::string, std::string>& fields,
                        const std::string& path, const ReplyReader& reply,
                        const ProgressFn& progress) {
  auto file = openForReading(path);
  if (!file) return fail(file.error());
  // The size of the file as opened, which the announced length rests on.
  std::streamoff size = (*file)->pubseekoff(0, std::ios::end, std::ios::in);
  if (size < 0 || (*file)->pubseekpos(0, std::ios::in) != 0) {
    return fail("seek {}: {}", path, systemError());
  }

  auto boundary = randomBoundary();
  if (!boundary) return fail(boundary.error());
  // The name on disk never travels: it is inside the encrypted payload only.
  MultipartFrame frame = multipartFrame(fields, "file", "payload.pgp", std::move(*boundary));
  std::string contentType = frame.contentType();
  auto body =
      std::make_unique<FormBody>(std::move(frame), std::move(*file), size, path, progress);
  return postForm(contentType, std::move(body), reply);
}

}  // namespace mervanto
