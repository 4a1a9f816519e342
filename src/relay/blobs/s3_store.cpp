/*
 * Keeps blobs as S3 objects. S3Writer gathers written bytes into a part buffer and sends each part
 * as it fills; finish then completes the multipart upload, or sends a small body as one PUT. Reads
 * go to openS3Object, whose threads share the client and are waited for when the store goes. The
 * sweep pages through unfinished uploads and stored objects and deletes those that are old enough
 * and carry a blob name. Unless finish succeeds, the writer's destructor aborts any multipart
 * upload it began.
 */
#include "relay/blobs/s3_store.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <chrono>
#include <limits>
#include <vector>

#include "relay/blobs/digest.h"
#include "relay/blobs/mapped_bytes.h"
#include "relay/blobs/s3_client.h"
#include "relay/blobs/s3_object_stream.h"
#include "relay/blobs/s3_replies.h"
#include "relay/log.h"

namespace mervanto::relay {
namespace {

// One part of an upload, mapped when its first byte comes (see
// mapped_bytes.h) and given back with the upload.
class PartBuffer {
 public:
  explicit PartBuffer(size_t capacity) : capacity_(capacity) {}

  void append(const char* data, size_t n) {
    // Mapping waits until here, so a writer that never gets a byte costs no buffer. The caller
    // must keep n within room().
    if (!bytes_) bytes_.emplace(capacity_);
    std::memcpy(bytes_->data() + size_, data, n);
    size_ += n;
  }
  size_t room() const { return capacity_ - size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return bytes_ ? std::string_view(bytes_->data(), size_) : ""; }
  void clear() { size_ = 0; }
  void release() {
    bytes_.reset();
    size_ = 0;
  }

 private:
  size_t capacity_;
  std::optional<MappedBytes> bytes_;
  size_t size_ = 0;
};

bool isSuccess(const S3Reply& r) { return r.status >= 200 && r.status < 300; }

// The names the relay gives its blobs: 22 letters and digits. Nothing else
// under the prefix is ever touched.
bool isBlobName(std::string_view s) {
  return s.size() == 22 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// The system clock, since the result is compared with the Unix times in the service's listings.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A request that must succeed: its reply, or the error for it.
Result<S3Reply> call(S3Client& s3, const S3Request& r) {
  auto reply = s3.send(r);
  if (!reply) return fail(reply.error());
  if (!isSuccess(*reply)) return fail(s3.replyError(r, *reply));
  return reply;
}

// One upload. While uploadId_ is empty the body so far fits in the buffer and the service has no
// part of it; once a part fills, uploadId_ and etags_ describe what was sent. After a failed part,
// write and finish refuse to go on, since the object would have a hole in it.
class S3Writer final : public BlobWriter {
 public:
  S3Writer(std::shared_ptr<S3Client> s3, std::string key, size_t partBytes)
      : s3_(std::move(s3)), key_(std::move(key)), part_(partBytes) {}
  S3Writer(const S3Writer&) = delete;
  S3Writer& operator=(const S3Writer&) = delete;
  // An upload that did not complete is aborted, so its parts do not stay
  // stored; should that fail, the sweep aborts it later.
  ~S3Writer() override {
    // Without an upload ID there is nothing to name in an abort; a body sent as one PUT never has
    // one.
    if (done_ || uploadId_.empty()) return;
    S3Request abort{"DELETE", key_, {{"uploadId", uploadId_}}, {}, {}};
    auto reply = s3_->send(abort);
    if (!reply) {
      logLine(fmt::format("could not abort an upload: {}", reply.error().message()));
    } else if (!isSuccess(*reply) && reply->status != 404) {
      logLine(fmt::format("could not abort an upload: {}", s3_->replyError(abort, *reply).message()));
    }
  }

  Result<> write(const char* data, size_t n) override {
    if (failed_) return fail("the upload to the object store failed before");
    sha_.update(data, n);
    size_ += static_cast<int64_t>(n);
    // With 16 MiB parts, a first write of 20 MiB sends one part and leaves 4 MiB in the buffer. A
    // full part is sent at once, so room() is never 0 when the loop comes round.
    while (n > 0) {
      size_t take = std::min(n, part_.room());
      part_.append(data, take);
      data += take;
      n -= take;
      if (part_.room() == 0) {
        if (auto r = sendPart(); !r) return r;
      }
    }
    return {};
  }

  Result<std::string> finish() override {
    if (failed_) return fail("the upload to the object store failed before");
    if (uploadId_.empty()) {
      // A body smaller than one part: a single PUT.
      S3Request put{"PUT", key_, {}, part_.view(), {}};
      if (auto r = call(*s3_, put); !r) return fail(r.error());
    } else {
      // A body that is an exact multiple of the part size has nothing left here: 32 MiB in 16 MiB
      // parts has already gone out as parts 1 and 2.
      if (!part_.empty()) {
        if (auto r = sendPart(); !r) return fail(r.error());
      }
      std::string body = completionBody(etags_);
      S3Request complete{"POST", key_, {{"uploadId", uploadId_}}, body, "application/xml"};
      auto reply = call(*s3_, complete);
      if (!reply) return fail(reply.error());
      // On failure done_ stays false, so the destructor aborts the upload.
      if (auto ok = checkCompletion(reply->body); !ok) {
        return fail("{}: {}", s3_->describe(complete), ok.error().message());
      }
    }
    done_ = true;
    part_.release();
    return sha_.hexDigest();
  }

  int64_t size() const override { return size_; }

 private:
  // Sends the buffered part, first asking for an upload ID if there is none. An ETag is added only
  // once its part is accepted, so etags_.size() + 1 is the next part number: 1 at the start, 3
  // once two are in.
  Result<> sendPart() {
    if (uploadId_.empty()) {
      S3Request begin{"POST", key_, {{"uploads", ""}}, {}, {}};
      auto reply = call(*s3_, begin);
      if (!reply) return failed(reply.error());
      auto id = parseInitiatedUpload(reply->body);
      if (!id) return failed(errorf("{}: {}", s3_->describe(begin), id.error()));
      // Kept before the part is sent, so that the destructor can abort the upload if the PUT
      // fails.
      uploadId_ = *id;
    }
    S3Request put{"PUT",
                  key_,
                  {{"partNumber", std::to_string(etags_.size() + 1)}, {"uploadId", uploadId_}},
                  part_.view(),
                  {}};
    auto reply = call(*s3_, put);
    if (!reply) return failed(reply.error());
    if (reply->etag.empty()) return failed(errorf("{}: the reply has no ETag", s3_->describe(put)));
    etags_.push_back(reply->etag);
    // Only now, because the request's body is a view of this buffer.
    part_.clear();
    return {};
  }

  Unexpected failed(Error e) {
    failed_ = true;
    part_.release();
    return Unexpected(std::move(e));
  }

  std::shared_ptr<S3Client> s3_;
  std::string key_;
  PartBuffer part_;
  std::string uploadId_;
  std::vector<std::string> etags_;
  Sha256 sha_;
  int64_t size_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

class S3Store final : public BlobStore {
 public:
  explicit S3Store(const S3Settings& s)
      : settings_(s),
        s3_(std::make_shared<S3Client>(s.location, s.credentials, s.timeouts)),
        threads_(std::make_shared<StreamThreads>()) {}
  // Downloads still streaming were cut when the edge stopped; their GETs
  // end at once.
  ~S3Store() override { threads_->waitForAll(); }

  Result<std::unique_ptr<BlobWriter>> create(const std::string& id) override {
    // Sends nothing yet: the service first hears of the upload when a part fills or finish is
    // called.
    return std::unique_ptr<BlobWriter>(
        new S3Writer(s3_, key(id), static_cast<size_t>(settings_.partBytes)));
  }

  Result<BlobReader> openForRead(const std::string& id) const override {
    return openS3Object(s3_, threads_, key(id));
  }

  void remove(const std::string& id) const override {
    S3Request del{"DELETE", key(id), {}, {}, {}};
    auto reply = s3_->send(del);
    // A blob left behind is taken by a later sweep, as an orphan.
    if (!reply) {
      logLine(fmt::format("could not remove a blob: {}", reply.error().message()));
    } else if (!isSuccess(*reply) && reply->status != 404) {
      logLine(fmt::format("could not remove a blob: {}", s3_->replyError(del, *reply).message()));
    }
  }

  // An object store has no free-space figure; the quotas still hold.
  Result<int64_t> freeBytes() const override { return std::numeric_limits<int64_t>::max(); }

  // Quick, for /healthz: a load balancer asks often and waits briefly.
  Result<> check() const override {
    S3Request head{"HEAD", "", {}, {}, {}, std::chrono::seconds(3)};
    if (auto r = call(*s3_, head); !r) return fail(r.error());
    return {};
  }

  size_t removeOrphans(const std::function<bool(const std::string&)>& known) const override {
    // The two passes are independent: one that fails returns what it managed, and the other still
    // runs.
    return abortAbandonedUploads() + removeUnrecorded(known);
  }

  int64_t failures() const override { return s3_->failures(); }

 private:
  std::string key(const std::string& id) const { return settings_.location.prefix + id; }

  // Multipart uploads begun before any upload still running could have
  // begun: their relay stopped, and nobody will complete them.
  size_t abortAbandonedUploads() const {
    // With abandonAfter at 3600 seconds and the clock at 10000, before is 6400: an upload begun at
    // 6399 is aborted, one begun at 6400 is kept.
    const int64_t before = unixNow() - settings_.abandonAfter.count();
    size_t aborted = 0;
    std::string keyMarker, idMarker;
    for (;;) {
      S3Request list{"GET", "", {{"uploads", ""}, {"prefix", settings_.location.prefix}}, {}, {}};
      // Empty only for the first page: parseUploadPage refuses a truncated page without a key
      // marker, so the loop cannot start over from the beginning.
      if (!keyMarker.empty()) {
        list.query.push_back({"key-marker", keyMarker});
        list.query.push_back({"upload-id-marker", idMarker});
      }
      auto page = listing(list, parseUploadPage);
      if (!page) return aborted;
      for (const ListedUpload& u : page->uploads) {
        if (u.initiated >= before) continue;
        // substr throws when asked to start past the end, so the offset is capped: a key shorter
        // than the prefix gives an empty name, which is no blob name.
        if (!isBlobName(std::string_view(u.key).substr(std::min(u.key.size(), settings_.location.prefix.size())))) continue;
        S3Request abort{"DELETE", u.key, {{"uploadId", u.uploadId}}, {}, {}};
        auto reply = s3_->send(abort);
        // 404 counts too: the upload is gone, perhaps through another relay's sweep.
        if (reply && (isSuccess(*reply) || reply->status == 404)) ++aborted;
      }
      if (!page->truncated) return aborted;
      keyMarker = page->nextKeyMarker;
      idMarker = page->nextUploadIdMarker;
    }
  }

  // Objects no record names, once past the grace period.
  size_t removeUnrecorded(const std::function<bool(const std::string&)>& known) const {
    const int64_t before = unixNow() - settings_.orphanGrace.count();
    const std::string& prefix = settings_.location.prefix;
    size_t removed = 0;
    std::string token;
    for (;;) {
      S3Request list{"GET", "", {{"list-type", "2"}, {"prefix", prefix}}, {}, {}};
      if (!token.empty()) list.query.push_back({"continuation-token", token});
      auto page = listing(list, parseObjectPage);
      if (!page) return removed;
      for (const ListedObject& o : page->objects) {
        // The length check keeps the substr below from throwing.
        if (o.key.size() < prefix.size() || o.lastModified >= before) continue;
        std::string id = o.key.substr(prefix.size());
        // known is asked last, so it sees only blob names past the grace period. With the prefix
        // "blobs/", a key "blobs/notes.txt" is left alone whatever its age.
        if (!isBlobName(id) || known(id)) continue;
        S3Request del{"DELETE", o.key, {}, {}, {}};
        auto reply = s3_->send(del);
        if (reply && (isSuccess(*reply) || reply->status == 404)) ++removed;
      }
      if (page->nextToken.empty()) return removed;
      token = page->nextToken;
    }
  }

  // One page of a listing, read with parse; a failure is logged and ends
  // the sweep's pass (the next sweep tries again).
  template <class Parse>
  auto listing(const S3Request& r, Parse parse) const -> decltype(parse(std::string_view())) {
    auto reply = call(*s3_, r);
    if (!reply) {
      logLine(fmt::format("sweep of the object store: {}", reply.error().message()));
      return fail(reply.error());
    }
    auto page = parse(reply->body);
    if (!page) logLine(fmt::format("sweep of the object store: {}: {}", s3_->describe(r), page.error().message()));
    return page;
  }

  S3Settings settings_;
  std::shared_ptr<S3Client> s3_;
  std::shared_ptr<StreamThreads> threads_;
};

}  // namespace

Result<std::unique_ptr<BlobStore>> openS3Store(const S3Settings& given) {
  S3Settings settings = given;
  // Set before the store is made, since the store works from its own copy.
  if (settings.orphanGrace.count() == 0) settings.orphanGrace = settings.abandonAfter;
  auto store = std::make_unique<S3Store>(settings);
  // Keys the service refuses or a missing bucket then show up at start, not at the first upload.
  if (auto r = store->check(); !r) {
    return fail("the S3 bucket {} at {} cannot be used: {}", settings.location.bucket,
                settings.location.endpoint, r.error());
  }
  return std::unique_ptr<BlobStore>(std::move(store));
}

}  // namespace mervanto::relay
