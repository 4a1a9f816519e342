// The download copies the reply body to the caller's destination in the
// chunks it arrives in and hashes the same bytes on the way, so the file is
// never held in memory nor read a second time. The hash runs on a thread of
// its own: taking the bytes off the socket and hashing them each cost about
// as much, and together on one thread they would set the download's pace.
#include "core/side_stage.h"
#include "core/text.h"
#include "net/client.h"
#include "openpgp/crypto/hash.h"

namespace mervanto {
namespace {

// A 200 body goes to the destination and the hash; any other body is read
// like a JSON reply, for its error.
class DownloadSink : public ReplySink {
 public:
  DownloadSink(const ChunkWriter& dest, openpgp::crypto::Hasher hash)
      : dest_(dest), hash_(std::move(hash)), hashing_([this](std::span<const uint8_t> batch) {
          hash_.update(batch);
          return Result<>{};
        }) {}

  void begin(const Reply& reply) override { stored_ = reply.status == 200; }

  Result<bool> take(std::string_view chunk) override {
    if (!stored_) return other_.take(chunk);
    if (auto r = dest_(chunk); !r) return fail(r.error());
    // Hashing cannot fail.
    (void)hashing_.put(openpgp::asBytes(chunk));
    copied_ += static_cast<int64_t>(chunk.size());
    return true;
  }

  int64_t copied() const { return copied_; }
  std::string checksum() {
    (void)hashing_.drain();
    return asciiLower(openpgp::toHex(hash_.finish()));
  }
  const std::string& otherBody() const { return other_.text(); }

 private:
  const ChunkWriter& dest_;
  bool stored_ = false;
  openpgp::crypto::Hasher hash_;
  SideStage hashing_;  // after hash_, which it feeds
  int64_t copied_ = 0;
  BoundedText other_{kMaxReplyBytes};
};

}  // namespace

Result<Download> Client::download(std::string_view id, const ChunkWriter& dest) {
  auto req = newRequest("GET", "/api/files/" + std::string(id) + "/download");
  if (!req) return fail(req.error());

  auto hash = openpgp::crypto::Hasher::create(openpgp::HashAlgo::sha256);
  if (!hash) return fail(hash.error());
  DownloadSink sink(dest, std::move(*hash));
  auto sent = http().send(*req, sink);
  if (!sent) return fail("download failed: {}", sent.error());
  const Reply& reply = *sent;

  if (reply.status != 200) {
    // An error reply becomes its error; another 2xx gives empty results,
    // which the caller's checksum comparison rejects.
    if (auto r = decodeResponse(reply, sink.otherBody(), {}); !r) return fail(r.error());
    return Download{};
  }
  if (reply.readError) return fail("download was cut off: {}", *reply.readError);
  if (reply.contentLength >= 0 && sink.copied() != reply.contentLength) {
    return fail("download was cut off at {} of {} bytes", sink.copied(), reply.contentLength);
  }
  return Download{sink.checksum(), reply.header("X-Mervanto-Downloads-Left")};
}

}  // namespace mervanto
