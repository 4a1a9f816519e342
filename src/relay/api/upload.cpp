// The upload streams one multipart form to disk. The four text fields may
// come in any order, before or after the file; when they are all there by
// the time the file starts, they are checked at once so a refused upload is
// not written to disk. The file's bytes go straight into a temporary blob
// with their SHA-256 computed on the way, and memory stays flat whatever
// the size.
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "core/text.h"
#include "relay/api/auth.h"
#include "relay/api/files.h"
#include "relay/api/multipart.h"
#include "relay/secrets.h"

namespace mervanto::relay {
namespace {

// Room for the form's text parts and part headers beside the file itself.
constexpr int64_t kFormOverhead = 64 * 1024;
constexpr size_t kMaxFieldBytes = 4096;
// How often a long upload looks at the free space again.
constexpr int64_t kSpaceCheckEvery = 8 << 20;

struct Settled {
  Account recipient;
  int64_t ttlHours = 0;
  int64_t downloads = 0;
};

Outcome<int64_t> wholeNumber(const std::string& name, const std::string& text, int64_t fallback,
                             int64_t max, const char* unit) {
  if (text.empty()) return fallback;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return refuse(400, "bad_request", fmt::format("{} must be a whole number", name));
  }
  if (n < 1 || n > max) {
    return refuse(400, "out_of_range",
                  fmt::format("{} must be between 1 and {}{}", name, max, unit));
  }
  return n;
}

// One upload, in steps: readForm() hands each part to startPart() and its
// bytes to takeBytes(), which keep the four text fields and write the file;
// then checkReceived() makes sure a whole form with a non-empty file came
// and its fields hold; then commit() records the file.
class Receiver {
 public:
  Receiver(Relay& relay, Account sender) : relay_(relay), sender_(std::move(sender)) {}

  Outcome<Reply> receive(http::BodyReader& body, const std::string& boundary) {
    FormEnd end = readForm(
        body, boundary, [&](const FormPart& part) { return startPart(part); },
        [&](const char* data, size_t n) { return takeBytes(data, n); });
    if (auto checked = checkReceived(end); !checked) return std::unexpected(checked.error());
    return commit();
  }

  bool abortedEarly() const { return abortedEarly_; }

 private:
  static bool isField(const std::string& name) {
    return name == "recipient" || name == "recipient_fingerprint" || name == "ttl_hours" ||
           name == "max_downloads";
  }

  bool allFieldsSeen() const {
    return fields_.count("recipient") && fields_.count("recipient_fingerprint") &&
           fields_.count("ttl_hours") && fields_.count("max_downloads");
  }

  // ---- reading the form ----

  bool startPart(const FormPart& part) {
    field_.reset();
    inFile_ = false;
    if (part.name == "file") return startFile();
    if (isField(part.name)) {
      field_ = part.name;
      fields_[part.name].clear();
    }
    return true;
  }

  // The file part: when the fields came first they are checked now, so a
  // refused upload is never written.
  bool startFile() {
    if (writer_ || discarding_) return refuseNow(400, "bad_upload", "the upload has two files");
    inFile_ = true;
    if (!allFieldsSeen()) return openBlob();
    auto s = settle();
    if (!s) {
      // Keep reading so the client hears why, but keep nothing.
      refusal_ = s.error();
      discarding_ = true;
      return true;
    }
    settled_ = std::move(*s);
    return openBlob();
  }

  bool openBlob() {
    if (!withinQuota()) return false;
    id_ = randomFileId();
    auto w = relay_.blobs().create(id_);
    if (!w) {
      refusal_ = blobFailure(w.error()).error();
      return false;
    }
    writer_ = std::move(*w);
    return true;
  }

  bool takeBytes(const char* data, size_t n) {
    if (inFile_) return takeFileBytes(data, n);
    return takeFieldBytes(data, n);
  }

  // The file's bytes, held to the size limit, the sender's quota and the
  // disk's reserve as they arrive.
  bool takeFileBytes(const char* data, size_t n) {
    received_ += static_cast<int64_t>(n);
    if (received_ > relay_.config().limits.maxFileBytes) {
      abortedEarly_ = true;
      writer_.reset();
      return refuseNow(413, "too_large", tooLarge());
    }
    if (discarding_) return true;
    if (received_ > quotaLeft_) {
      writer_.reset();
      return refuseNow(507, "quota_exceeded", quotaMessage());
    }
    if (received_ >= nextSpaceCheck_) {
      nextSpaceCheck_ = received_ + kSpaceCheckEvery;
      if (!spaceLeft()) {
        writer_.reset();
        return false;
      }
    }
    if (auto r = writer_->write(data, n); !r) {
      // A full disk (filled before the reserve said so, by another program
      // or by uploads at other relays on a shared folder) is 507; the rest
      // of the body is not read.
      refusal_ = blobFailure(r.error()).error();
      abortedEarly_ = r.error().find(ErrorKind::noSpace) != nullptr;
      writer_.reset();
      return false;
    }
    return true;
  }

  bool takeFieldBytes(const char* data, size_t n) {
    if (!field_) return true;
    std::string& v = fields_[*field_];
    if (v.size() + n > kMaxFieldBytes) {
      abortedEarly_ = true;
      return refuseNow(400, "bad_upload", fmt::format("the {} field is too long", *field_));
    }
    v.append(data, n);
    return true;
  }

  // ---- the limits ----

  // The sender's stored files and bytes, and the disk's reserve: checked
  // before anything is written, and the bytes again as they arrive.
  bool withinQuota() {
    const Quotas& q = relay_.config().quotas;
    auto used = relay_.storage().usageOf(sender_.id, relay_.now());
    if (!used) {
      refusal_ = internal(used.error()).error();
      return false;
    }
    if (used->files >= q.accountFiles) {
      return refuseNow(507, "quota_exceeded",
                       fmt::format("you have {} files stored on this relay, its limit per account; "
                                   "revoke some with `mervanto revoke` or wait for them to "
                                   "expire",
                                   used->files));
    }
    quotaLeft_ = q.accountBytes - used->bytes;
    return spaceLeft();
  }

  bool spaceLeft() {
    auto free = relay_.blobs().freeBytes();
    if (!free) {
      refusal_ = internal(free.error()).error();
      return false;
    }
    if (*free < relay_.config().quotas.reserveBytes) {
      refusal_ = relayFull();
      abortedEarly_ = true;
      return false;
    }
    return true;
  }

  std::string quotaMessage() const {
    return fmt::format("this file would take your stored files past this relay's limit of {} "
                       "bytes per account; delete some or wait for them to expire",
                       relay_.config().quotas.accountBytes);
  }

  bool refuseNow(int status, const char* code, std::string message) {
    refusal_ = Refusal{status, code, std::move(message)};
    abortedEarly_ = true;
    return false;
  }

  std::string tooLarge() const {
    return fmt::format("the file is over this relay's limit of {} bytes",
                       relay_.config().limits.maxFileBytes);
  }

  // ---- after the form ----

  // A refusal met on the way, a form cut short, no file, fields that do not
  // hold (checked here when they came after the file) or an empty file.
  Outcome<> checkReceived(FormEnd end) {
    if (refusal_) return std::unexpected(*refusal_);
    if (end != FormEnd::complete) {
      abortedEarly_ = true;
      return refuse(400, "bad_upload", "the upload was cut off or is not a valid form");
    }
    if (!writer_) return refuse(400, "bad_upload", "the upload has no file part named \"file\"");
    if (!settled_) {
      auto s = settle();
      if (!s) return std::unexpected(s.error());
      settled_ = std::move(*s);
    }
    if (writer_->size() == 0) return refuse(400, "empty_file", "the uploaded file is empty");
    return {};
  }

  // The recipient, the lifetime and the download count the fields ask for.
  Outcome<Settled> settle() {
    const Limits& lim = relay_.config().limits;
    Settled s;
    auto email = canonicalEmail(fields_["recipient"]);
    if (!email) return std::unexpected(email.error());
    auto found = relay_.storage().accountByEmail(*email);
    if (!found) return internal(found.error());
    if (!*found || !(*found)->verified) {
      return refuse(404, "no_recipient",
                    fmt::format("there is no account for {} on this relay", *email));
    }
    if ((*found)->disabled) {
      return refuse(403, "recipient_disabled",
                    fmt::format("the account of {} is disabled on this relay; it can't be sent "
                                "files",
                                *email));
    }
    s.recipient = std::move(**found);
    if (asciiUpper(fields_["recipient_fingerprint"]) != s.recipient.fingerprint) {
      return refuse(409, "recipient_key_changed",
                    fmt::format("the file was encrypted to a key that is not {}'s current key; "
                                "fetch their key again and send it anew",
                                *email));
    }
    auto ttl = wholeNumber("ttl_hours", fields_["ttl_hours"], lim.defaultTtlHours,
                           lim.maxTtlHours, " hours");
    if (!ttl) return std::unexpected(ttl.error());
    auto downloads = wholeNumber("max_downloads", fields_["max_downloads"],
                                 lim.defaultDownloads, lim.maxDownloads, "");
    if (!downloads) return std::unexpected(downloads.error());
    s.ttlHours = *ttl;
    s.downloads = *downloads;
    return s;
  }

  // Publishes the blob and records the file, within the quota at this moment.
  Outcome<Reply> commit() {
    auto sha = writer_->finish();
    if (!sha) return blobFailure(sha.error());
    int64_t now = relay_.now();
    StoredFile f;
    f.id = id_;
    f.senderId = sender_.id;
    f.senderFingerprint = sender_.fingerprint;
    f.recipientId = settled_->recipient.id;
    f.sizeBytes = writer_->size();
    f.sha256 = *sha;
    f.downloadsLeft = f.maxDownloads = settled_->downloads;
    f.createdAt = now;
    f.expiresAt = now + settled_->ttlHours * 3600;
    const Quotas& q = relay_.config().quotas;
    auto stored = relay_.storage().addFile(f, Usage{q.accountBytes, q.accountFiles}, now);
    if (!stored || !*stored) relay_.blobs().remove(id_);
    if (!stored) return internal(stored.error());
    // Uploads finishing at once (here or at another relay) were each within
    // the quota when they began; the database lets only those that still fit.
    if (!*stored) return refuse(507, "quota_exceeded", quotaMessage());
    return Reply{201, Json{{"id", f.id},
                           {"url", relay_.config().publicUrl + "/f/" + f.id},
                           {"recipient", settled_->recipient.email},
                           {"size_bytes", f.sizeBytes},
                           {"max_downloads", f.maxDownloads},
                           {"expires_at", rfc3339(f.expiresAt)}}};
  }

  Relay& relay_;
  Account sender_;
  std::map<std::string, std::string> fields_;
  std::optional<std::string> field_;
  bool inFile_ = false;
  bool discarding_ = false;
  bool abortedEarly_ = false;
  int64_t received_ = 0;
  int64_t quotaLeft_ = 0;
  int64_t nextSpaceCheck_ = kSpaceCheckEvery;
  std::string id_;
  // Kept until the record is committed: see BlobWriter::finish.
  std::unique_ptr<BlobWriter> writer_;
  std::optional<Settled> settled_;
  std::optional<Refusal> refusal_;
};

// A refusal sent before the body was read ends the connection: what is left
// of the body must not be taken for the next request.
http::Response refuseAndClose(const Refusal& r) {
  http::Response res = refusalReply(r);
  res.close = true;
  return res;
}

}  // namespace

http::Response uploadFile(Relay& relay, http::Request& req) {
  auto sender = signedIn(relay, req);
  if (!sender) return refuseAndClose(sender.error());
  auto boundary = formBoundary(req.header("Content-Type"));
  if (!boundary) {
    return refuseAndClose(Refusal{415, "bad_upload", "the upload must be a multipart form"});
  }
  if (req.hasHeader("Content-Length")) {
    const std::string length = req.header("Content-Length");
    int64_t n = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec != std::errc() || end != length.data() + length.size() ||
        n > relay.config().limits.maxFileBytes + kFormOverhead) {
      return refuseAndClose(
          Refusal{413, "too_large",
                       fmt::format("the file is over this relay's limit of {} bytes",
                                   relay.config().limits.maxFileBytes)});
    }
  }
  Receiver receiver(relay, std::move(*sender));
  auto inFlight = relay.metrics().transfer(Metrics::Direction::upload);
  auto out = receiver.receive(*req.body, *boundary);
  if (!out && receiver.abortedEarly()) return refuseAndClose(out.error());
  return outcomeReply(out);
}

}  // namespace mervanto::relay
