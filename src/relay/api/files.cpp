#include "relay/api/files.h"

#include <unistd.h>

#include <memory>

#include "relay/api/auth.h"
#include "relay/log.h"

namespace mervanto::relay {
namespace {

// What the file's downloads are at: none taken yet, one on its way now (it
// may still be given back), or some done.
const char* fileStatus(const StoredFile& f) {
  if (f.inFlight > 0) return "downloading";
  return f.downloadsLeft == f.maxDownloads ? "waiting" : "downloaded";
}

Json fileJson(const StoredFile& f) {
  return Json{{"id", f.id},
              {"sender", f.senderEmail},
              {"sender_fingerprint", f.senderFingerprint},
              {"recipient", f.recipientEmail},
              {"size_bytes", f.sizeBytes},
              {"sha256", f.sha256},
              {"downloads_left", f.downloadsLeft},
              {"max_downloads", f.maxDownloads},
              {"status", fileStatus(f)},
              {"expires_at", rfc3339(f.expiresAt)},
              {"created_at", rfc3339(f.createdAt)}};
}

// Answers the caller who passed the earlier check on the count but lost the last download to
// another request.
Refusal noDownloadsLeft() {
  return Refusal{410, "no_downloads_left",
                 "this file has no downloads left; ask the sender to send it again"};
}

// The last download is on its way: it is gone once that one ends, unless
// it fails, and then the file can be fetched again.
Refusal downloadInProgress() {
  return Refusal{409, "download_in_progress",
                 "a download of this file is in progress; try again shortly"};
}

Refusal noSuchFile(const std::string& id) {
  return Refusal{404, "no_file",
                 fmt::format("there is no file {} for you on this relay; it may have expired, "
                             "been deleted or used up its downloads",
                             id)};
}

// The file as the caller may see it: only its sender and its recipient know
// it exists.
Outcome<StoredFile> visibleFile(Relay& relay, const Account& caller, const std::string& id) {
  // A malformed ID is turned away before it reaches storage or the blob store, with the same
  // answer as an unknown one.
  if (!isFileId(id)) return std::unexpected(noSuchFile(id));
  auto f = relay.storage().fileById(id, relay.now());
  if (!f) return internal(f.error());
  if (!*f || ((*f)->senderId != caller.id && (*f)->recipientId != caller.id)) {
    return std::unexpected(noSuchFile(id));
  }
  return std::move(**f);
}

}  // namespace

bool isFileId(std::string_view text) {
  // Ranges are spelled out so the result does not hang on the locale, as std::isalnum would. A
  // slash, dot or UTF-8 byte fails.
  return text.size() == 22 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

Reply serverInfo(const Relay& relay) {
  const Limits& l = relay.config().limits;
  return Reply{200, Json{{"max_file_bytes", l.maxFileBytes},
                         {"max_ttl_hours", l.maxTtlHours},
                         {"max_downloads", l.maxDownloads},
                         {"default_ttl_hours", l.defaultTtlHours},
                         {"default_downloads", l.defaultDownloads},
                         // A chunked multipart body is read as it comes and
                         // held to max_file_bytes on the running count.
                         {"upload_streaming", true}}};
}

Outcome<Reply> listFiles(Relay& relay, const http::Request& req) {
  auto caller = signedIn(relay, req);
  if (!caller) return std::unexpected(caller.error());
  auto lists = relay.storage().filesOf(caller->id, relay.now());
  if (!lists) return internal(lists.error());
  // Made as arrays so that an empty list is sent as [] and not as null.
  Json received = Json::array(), sent = Json::array();
  for (const StoredFile& f : lists->received) {
    Json j = Json{{"from", f.senderEmail}};
    j.update(fileJson(f));
    received.push_back(std::move(j));
  }
  for (const StoredFile& f : lists->sent) {
    Json j = Json{{"to", f.recipientEmail}};
    j.update(fileJson(f));
    sent.push_back(std::move(j));
  }
  return Reply{200, Json{{"received", std::move(received)}, {"sent", std::move(sent)}}};
}

Outcome<Reply> describeFile(Relay& relay, const http::Request& req, const std::string& id) {
  auto caller = signedIn(relay, req);
  if (!caller) return std::unexpected(caller.error());
  auto f = visibleFile(relay, *caller, id);
  if (!f) return std::unexpected(f.error());
  return Reply{200, fileJson(*f)};
}

http::Response downloadFile(Relay& relay, const http::Request& req, const std::string& id) {
  auto caller = signedIn(relay, req);
  if (!caller) return refusalReply(caller.error());
  auto f = visibleFile(relay, *caller, id);
  if (!f) return refusalReply(f.error());
  if (f->recipientId != caller->id) {
    return refusalReply(Refusal{403, "not_recipient",
                                fmt::format("only {} can download this file", f->recipientEmail)});
  }
  if (f->downloadsLeft <= 0) {
    return refusalReply(f->inFlight > 0 ? downloadInProgress() : noSuchFile(id));
  }
  auto blob = relay.blobs().openForRead(id);
  if (!blob) {
    if (blob.error().find(ErrorKind::unavailable)) {
      return refusalReply(blobFailure(blob.error()).error());
    }
    // A record whose blob is gone: nothing the client can mend.
    logLine(fmt::format("file {} has a record but no blob: {}", id, blob.error().message()));
    return refusalReply(noSuchFile(id));
  }
  // Taken now, so that racing downloads never share the last one; given
  // back if the bytes do not all reach the connection.
  auto left =
      relay.storage().takeDownload(id, caller->id, relay.now(), relay.longestDownload(blob->size));
  if (!left) return refusalReply(internal(left.error()).error());
  // Another download took the last one since the look above (and is on
  // its way), or there was none left.
  if (!*left) return refusalReply(f->downloadsLeft == 1 ? downloadInProgress() : noDownloadsLeft());

  http::Response res;
  res.status = 200;
  res.contentType = "application/octet-stream";
  res.setHeader("X-Mervanto-Downloads-Left", std::to_string(**left));
  Relay* r = &relay;
  // In flight until the edge is done with the body, delivered or not.
  auto inFlight =
      std::make_shared<Metrics::Transfer>(relay.metrics().transfer(Metrics::Direction::download));
  auto finished = [r, id, inFlight](bool delivered) { r->downloadEnds().add(id, delivered); };
  if (blob->stream) {
    res.stream = std::make_shared<http::StreamBody>();
    res.stream->size = blob->size;
    std::shared_ptr<BlobStream> from = std::move(blob->stream);
    res.stream->read = [from](char* buf, size_t n) { return from->read(buf, n); };
    res.stream->finished = std::move(finished);
    return res;
  }
  res.file = std::make_shared<http::FileBody>();
  res.file->fd = blob->fd.release();
  res.file->size = blob->size;
  res.file->finished = std::move(finished);
  return res;
}

Outcome<Reply> deleteFile(Relay& relay, const http::Request& req, const std::string& id) {
  auto caller = signedIn(relay, req);
  if (!caller) return std::unexpected(caller.error());
  auto f = visibleFile(relay, *caller, id);
  if (!f) return std::unexpected(f.error());
  // Sender and recipient may both delete, since visibleFile lets either through.
  auto gone = relay.storage().deleteFile(id);
  if (!gone) return internal(gone.error());
  // Done before looking at gone, so the bytes are cleared even when another request deleted the
  // record first; this caller then gets no_file.
  relay.blobs().remove(id);
  if (!*gone) return std::unexpected(noSuchFile(id));
  return Reply{204, nullptr};
}

}  // namespace mervanto::relay
