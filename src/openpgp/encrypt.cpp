// The plaintext flows through the stages below, each writing into the next:
//
//   literal data packet framing (partial lengths)
//   -> the SHA-1 of everything for the modification detection code
//   -> a queue to the cipher thread
//   -> AES-CFB with a zero IV, framed as the integrity-protected data packet
//      (partial lengths) -> the sink
//
// CFB encryption is a chain that no core can speed up, so everything else is
// kept off the cipher's thread: the writer's thread frames and hashes (the
// SHA-1 on a third thread), and the cipher works on the queue in place,
// straight into the sink's own buffer when it lends one.
//
// The encrypted packet's body begins with its version byte (1) in clear, then
// the encryption of: a random block, its last two bytes repeated (the quick
// check), the literal data packet, and the modification detection code packet
// (0xD3 0x14 and the SHA-1 of all that precedes it, those two bytes included).
#include "openpgp/encrypt.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/byte_queue.h"
#include "openpgp/crypto/cipher.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/random.h"
#include "openpgp/packet.h"
#include "openpgp/session_key.h"
#include "openpgp/validity.h"

namespace mervanto::openpgp {

namespace {

constexpr int kChunkBits = 16;  // partial body chunks of 64 KiB
constexpr size_t kChunk = size_t(1) << kChunkBits;
// Room for a few chunks, so the framing runs ahead of the cipher.
constexpr size_t kPlainQueue = 4 * kChunk;
// Through a sink that lends no buffer, the cipher writes this much at a time.
constexpr size_t kCipherStep = 64 * 1024;
constexpr size_t kSideHashMin = 16 * 1024;
constexpr std::string_view kPayloadName = "mervanto.payload";

// The modification detection code's SHA-1, taken on a thread of its own
// over a copy of each large piece, so that the writer's thread goes on with
// the next piece at once: it waits only when the hash of the piece before
// has not finished.
class SideHasher {
 public:
  explicit SideHasher(crypto::Hasher h) : hasher_(std::move(h)) {}
  ~SideHasher() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // Hashes data after everything given before; small pieces cost less to
  // hash here than to hand over.
  void update(ByteView data) {
    wait();
    if (data.size() < kSideHashMin) {
      hasher_.update(data);
      return;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    job_.assign(data.begin(), data.end());
    {
      std::lock_guard lock(mu_);
      busy_ = true;
    }
    wake_.notify_one();
  }
  Bytes finish() {
    wait();
    return hasher_.finish();
  }

 private:
  void wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return !busy_; });
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return busy_ || quit_; });
      if (quit_) return;
      lock.unlock();
      hasher_.update(job_);
      lock.lock();
      busy_ = false;
      done_.notify_one();
    }
  }

  crypto::Hasher hasher_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  Bytes job_;  // the hasher's while busy_, the writer's otherwise
  bool busy_ = false, quit_ = false;
};

// The last stage on the writer's thread: hashed, then queued for the cipher.
class PlainStage final : public ByteSink {
 public:
  PlainStage(ByteQueue& queue, crypto::Hasher mdc) : queue_(queue), mdc_(std::move(mdc)) {}

  Result<> write(ByteView data) override {
    mdc_.update(data);
    return queue_.write(data);
  }

  // Queues the modification detection code packet.
  Result<> finish() {
    mdc_.update(ByteView(kMdcHeader));
    Bytes packet(std::begin(kMdcHeader), std::end(kMdcHeader));
    append(packet, mdc_.finish());
    return queue_.write(packet);
  }

 private:
  ByteQueue& queue_;
  SideHasher mdc_;
};

// The cipher's thread: the integrity-protected data packet around the
// encryption of everything queued, into the sink. A chunk is begun with a
// partial length only once the queue shows more than it will hold, so the
// last chunk, whatever its size, gets a fixed length.
class CipherStage {
 public:
  CipherStage(ByteSink& out, crypto::CfbStream cfb, ByteQueue& plain)
      : out_(out), lending_(dynamic_cast<LendingSink*>(&out)), cfb_(std::move(cfb)),
        plain_(plain) {
    if (!lending_) scratch_.resize(kCipherStep);
  }

  // Runs to the end of the queue; on any failure the queue's writer is
  // refused from then on.
  Result<> run() {
    auto r = encryptAll();
    if (!r) plain_.closeRead();
    return r;
  }

 private:
  Result<> encryptAll() {
    for (bool first = true;; first = false) {
      // The first chunk also holds the version byte.
      size_t room = kChunk - (first ? 1 : 0);
      auto there = plain_.waitReadable(room + 1);
      if (!there) return fail(there.error());
      bool last = *there <= room;
      size_t n = last ? *there : room;
      Bytes head;
      if (first) head.push_back(0xC0 | uint8_t(PacketTag::symEncryptedIntegrityProtectedData));
      if (last) appendNewLength(head, n + (first ? 1 : 0));
      else head.push_back(uint8_t(0xE0 | kChunkBits));
      if (first) head.push_back(1);
      if (auto r = out_.write(head); !r) return r;
      if (auto r = encrypt(n); !r) return r;
      if (last) return {};
    }
  }

  // Encrypts the next n queued bytes into the sink.
  Result<> encrypt(size_t n) {
    while (n > 0) {
      ByteView in = plain_.readable();
      in = in.first(std::min(in.size(), n));
      size_t done;
      if (lending_) {
        auto space = lending_->space(in.size());
        if (!space) return fail(space.error());
        done = std::min(in.size(), space->size());
        if (auto r = cfb_.update(in.first(done), *space); !r) return r;
        lending_->commit(done);
      } else {
        done = std::min(in.size(), scratch_.size());
        if (auto r = cfb_.update(in.first(done), scratch_); !r) return r;
        if (auto r = out_.write(ByteView(scratch_).first(done)); !r) return r;
      }
      plain_.consume(done);
      n -= done;
    }
    return {};
  }

  ByteSink& out_;
  LendingSink* lending_;
  crypto::CfbStream cfb_;
  ByteQueue& plain_;
  Bytes scratch_;
};

class SealWriter final : public ClosingSink {
 public:
  SealWriter(ByteSink& out, crypto::CfbStream cfb, crypto::Hasher mdc)
      : plain_(kPlainQueue),
        stage_(plain_, std::move(mdc)),
        literal_(stage_, uint8_t(PacketTag::literalData), kChunkBits),
        cipher_(out, std::move(cfb), plain_),
        thread_([this] { cipherResult_ = cipher_.run(); }) {}

  ~SealWriter() override {
    // Abandoned: the cipher stops where it is, and the packet stays unended.
    plain_.closeWrite(Error("the encrypted message was abandoned"));
    if (thread_.joinable()) thread_.join();
  }

  // The prefix and the literal packet's header fields.
  Result<> start(ByteView prefix) {
    if (auto r = stage_.write(prefix); !r) return cipherFailure(r);
    Bytes header{'b', uint8_t(kPayloadName.size())};
    append(header, asBytes(kPayloadName));
    appendU32(header, 0);
    if (auto r = literal_.write(header); !r) return cipherFailure(r);
    return {};
  }

  Result<> write(ByteView data) override {
    if (closed_) return fail("write after the encrypted message was closed");
    if (auto r = literal_.write(data); !r) return cipherFailure(r);
    return {};
  }

  Result<> close() override {
    if (closed_) return {};
    closed_ = true;
    if (auto r = literal_.finish(); !r) return cipherFailure(r);
    if (auto r = stage_.finish(); !r) return cipherFailure(r);
    plain_.closeWrite();
    if (thread_.joinable()) thread_.join();
    return cipherResult_;
  }

 private:
  // A refused write means the cipher stopped first: its failure is the news.
  Result<> cipherFailure(const Result<>& r) {
    if (!plain_.writeRefused()) return r;
    plain_.closeWrite(Error("the encrypted message was abandoned"));
    if (thread_.joinable()) thread_.join();
    return cipherResult_;
  }

  ByteQueue plain_;
  PlainStage stage_;
  PartialBodyWriter literal_;
  CipherStage cipher_;
  Result<> cipherResult_;
  std::thread thread_;  // last: it starts once the rest is there
  bool closed_ = false;
};

// AES-256 only when every recipient's key says it takes it.
SymAlgo chooseCipher(const std::vector<const Key*>& recipients) {
  for (const Key* key : recipients) {
    const Signature* self = primarySelfSignature(*key);
    if (!self || std::ranges::find(self->preferredSymmetric, uint8_t(SymAlgo::aes256)) ==
                     self->preferredSymmetric.end())
      return SymAlgo::aes128;
  }
  return SymAlgo::aes256;
}

}  // namespace

Result<std::unique_ptr<ClosingSink>> encryptTo(ByteSink& out,
                                               const std::vector<const Key*>& recipients) {
  if (recipients.empty()) return fail("cannot encrypt a message without recipients");
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

  // Every recipient must be reachable before anything is written.
  std::vector<const PublicKey*> targets;
  for (const Key* key : recipients) {
    auto usable = encryptionKeysAt(*key, keyJudgedAt(*key, now));
    if (usable.empty())
      return fail("cannot encrypt to key {}: it has no valid encryption key",
                  toHex(key->primary.keyId));
    targets.push_back(usable.front());
  }

  auto sessionKey = randomSessionKey(chooseCipher(recipients));
  if (!sessionKey) return fail(sessionKey.error());
  Bytes packets;
  for (const PublicKey* target : targets) {
    auto body = sessionKeyPacketBody(*target, *sessionKey);
    if (!body) return fail("cannot encrypt to key {}: {}", toHex(target->keyId), body.error());
    appendPacket(packets, PacketTag::publicKeyEncryptedSessionKey, *body);
  }

  auto cfb = crypto::CfbStream::open(crypto::CfbStream::Direction::encrypt, sessionKey->key);
  if (!cfb) return fail(cfb.error());
  auto mdc = crypto::Hasher::create(HashAlgo::sha1);
  if (!mdc) return fail(mdc.error());
  Bytes prefix(kRandomPrefix);
  if (auto r = crypto::randomBytes(std::span(prefix).first(16)); !r) return fail(r.error());
  prefix[16] = prefix[14];
  prefix[17] = prefix[15];

  if (auto r = out.write(packets); !r) return fail(r.error());
  // From here on only the cipher's thread writes into out.
  auto writer = std::make_unique<SealWriter>(out, std::move(*cfb), std::move(*mdc));
  if (auto r = writer->start(prefix); !r) return fail(r.error());
  return std::unique_ptr<ClosingSink>(std::move(writer));
}

}  // namespace mervanto::openpgp
