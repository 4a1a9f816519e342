/*
 * Answers requests about stored files: listing, describing, downloading and deleting them, plus
 * the relay's limits. Each handler but serverInfo first calls signedIn; those that name a file
 * then go through visibleFile, so a stranger and a mistyped ID get the same 404. A download then
 * opens the blob, takes one from the count, removes the file if that was the last, and streams
 * from the open descriptor.
 */
#include "relay/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "relay/auth.h"
#include "relay/log.h"

namespace mervanto::relay {
namespace {

constexpr size_t kChunk = 64 * 1024;

Json fileJson(const StoredFile& f) {
  // A file reads as waiting until its first download is counted: 3 of 3 left is waiting, 2 of 3 is
  // downloaded.
  return Json{{"id", f.id},
              {"sender", f.senderEmail},
              {"sender_fingerprint", f.senderFingerprint},
              {"recipient", f.recipientEmail},
              {"size_bytes", f.sizeBytes},
              {"sha256", f.sha256},
              {"downloads_left", f.downloadsLeft},
              {"max_downloads", f.maxDownloads},
              {"status", f.downloadsLeft == f.maxDownloads ? "waiting" : "downloaded"},
              {"expires_at", rfc3339(f.expiresAt)},
              {"created_at", rfc3339(f.createdAt)}};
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
  // Text that can't be an ID is refused before storage or the blob store sees it.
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
                         {"default_downloads", l.defaultDownloads}}};
}

Outcome<Reply> listFiles(Relay& relay, const httplib::Request& req) {
  auto caller = signedIn(relay, req);
  if (!caller) return std::unexpected(caller.error());
  auto lists = relay.storage().filesOf(caller->id, relay.now());
  if (!lists) return internal(lists.error());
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

Outcome<Reply> describeFile(Relay& relay, const httplib::Request& req, const std::string& id) {
  auto caller = signedIn(relay, req);
  if (!caller) return std::unexpected(caller.error());
  auto f = visibleFile(relay, *caller, id);
  if (!f) return std::unexpected(f.error());
  return Reply{200, fileJson(*f)};
}

void downloadFile(Relay& relay, const httplib::Request& req, httplib::Response& res,
                  const std::string& id) {
  auto caller = signedIn(relay, req);
  if (!caller) return sendRefusal(res, caller.error());
  auto f = visibleFile(relay, *caller, id);
  if (!f) return sendRefusal(res, f.error());
  // The sender passes visibleFile too and already knows the file exists, so this can be a plain
  // 403.
  if (f->recipientId != caller->id) {
    return sendRefusal(res, Refusal{403, "not_recipient",
                                    fmt::format("only {} can download this file", f->recipientEmail)});
  }
  // Opened before the count is taken: once the last download is counted the
  // blob is unlinked, and this open descriptor still reads it to the end.
  auto blob = relay.blobs().openForRead(id);
  // Failing here or at fstat costs the recipient nothing, as no download has been taken yet.
  if (!blob) return sendRefusal(res, noSuchFile(id));
  struct stat st{};
  if (fstat(blob->get(), &st) != 0) return sendRefusal(res, internal(Error("fstat failed")).error());
  auto left = relay.storage().takeDownload(id, caller->id, relay.now());
  if (!left) return sendRefusal(res, internal(left.error()).error());
  // Empty means no download was left to take, even though the record was found above: simultaneous
  // requests can race for the last one.
  if (!*left) {
    return sendRefusal(res, Refusal{410, "no_downloads_left",
                                    "this file has no downloads left; ask the sender to send it "
                                    "again"});
  }
  if (**left == 0) {
    // A failure here is only logged: the download is already counted and the descriptor open, so
    // the reply goes ahead.
    auto gone = relay.storage().deleteIfExhausted(id);
    if (!gone) logLine(fmt::format("internal error: {}", gone.error().message()));
    relay.blobs().remove(id);
  }
  // Shared because the provider is stored as a std::function, which must be copyable, while Fd
  // only moves. The last copy to go closes the file.
  auto fd = std::make_shared<Fd>(std::move(*blob));
  res.status = 200;
  res.set_header("X-Mervanto-Downloads-Left", std::to_string(**left));
  res.set_content_provider(
      static_cast<size_t>(st.st_size), "application/octet-stream",
      [fd](size_t offset, size_t length, httplib::DataSink& sink) {
        char buf[kChunk];
        // Reads at most 64 KiB a call, at the offset httplib gives: with full reads a 150,000-byte
        // file goes out as 65,536, 65,536 and 18,928 bytes.
        size_t want = std::min(length, kChunk);
        ssize_t n = ::pread(fd->get(), buf, want, static_cast<off_t>(offset));
        // Zero here means the file ended before the promised size; false ends the transfer.
        if (n <= 0) return false;
        return sink.write(buf, static_cast<size_t>(n));
      });
}

Outcome<Reply> deleteFile(Relay& relay, const httplib::Request& req, const std::string& id) {
  auto caller = signedIn(relay, req);
  if (!caller) return std::unexpected(caller.error());
  auto f = visibleFile(relay, *caller, id);
  if (!f) return std::unexpected(f.error());
  auto gone = relay.storage().deleteFile(id);
  if (!gone) return internal(gone.error());
  relay.blobs().remove(id);
  // The record can go between the lookup and the delete, say to a second delete request; the blob
  // is removed either way.
  if (!*gone) return std::unexpected(noSuchFile(id));
  return Reply{204, nullptr};
}

}  // namespace mervanto::relay
