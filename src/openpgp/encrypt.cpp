// The plaintext flows through three stages, each writing into the next:
//
//   literal data packet framing (partial lengths)
//   -> encryption: SHA-1 of everything for the modification detection code,
//      then AES-CFB with a zero IV
//   -> integrity-protected data packet framing (partial lengths) -> the sink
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

#include "openpgp/crypto/cipher.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/random.h"
#include "openpgp/packet.h"
#include "openpgp/session_key.h"
#include "openpgp/validity.h"

namespace mervanto::openpgp {

namespace {

constexpr int kChunkBits = 16;  // partial body chunks of 64 KiB
constexpr size_t kCipherStep = 64 * 1024;
constexpr size_t kSideHashMin = 16 * 1024;
constexpr std::string_view kPayloadName = "mervanto.payload";

// The modification detection code's SHA-1, taken on a thread of its own
// over the very bytes the encryption is working through at that moment:
// CFB encryption is a chain that no core can speed up, so everything else
// is kept off its thread.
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

  // Begins hashing data, which must stay as it is until wait().
  void start(ByteView data) {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    {
      std::lock_guard lock(mu_);
      job_ = data;
      busy_ = true;
    }
    wake_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return !busy_; });
  }
  // On the caller's thread, between jobs only.
  void update(ByteView data) { hasher_.update(data); }
  Bytes finish() { return hasher_.finish(); }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return busy_ || quit_; });
      if (quit_) return;
      ByteView job = job_;
      lock.unlock();
      hasher_.update(job);
      lock.lock();
      busy_ = false;
      done_.notify_one();
    }
  }

  crypto::Hasher hasher_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  ByteView job_;
  bool busy_ = false, quit_ = false;
};

class EncryptStage final : public ByteSink {
 public:
  EncryptStage(ByteSink& out, crypto::CfbStream cfb, crypto::Hasher mdc)
      : out_(out), cfb_(std::move(cfb)), mdc_(std::move(mdc)), scratch_(kCipherStep) {}

  Result<> write(ByteView data) override {
    // A handful of bytes costs less to hash here than to hand over.
    if (data.size() < kSideHashMin) {
      mdc_.update(data);
      return encrypt(data);
    }
    mdc_.start(data);
    auto r = encrypt(data);
    mdc_.wait();
    return r;
  }

  // Appends the modification detection code packet.
  Result<> finish() {
    mdc_.update(ByteView(kMdcHeader));
    Bytes packet(std::begin(kMdcHeader), std::end(kMdcHeader));
    append(packet, mdc_.finish());
    return encrypt(packet);
  }

 private:
  Result<> encrypt(ByteView data) {
    while (!data.empty()) {
      size_t n = std::min(data.size(), scratch_.size());
      if (auto r = cfb_.update(data.first(n), scratch_); !r) return r;
      if (auto r = out_.write(ByteView(scratch_).first(n)); !r) return r;
      data = data.subspan(n);
    }
    return {};
  }

  ByteSink& out_;
  crypto::CfbStream cfb_;
  SideHasher mdc_;
  Bytes scratch_;
};

class SealWriter final : public ClosingSink {
 public:
  SealWriter(ByteSink& out, crypto::CfbStream cfb, crypto::Hasher mdc)
      : encrypted_(out, uint8_t(PacketTag::symEncryptedIntegrityProtectedData), kChunkBits),
        stage_(encrypted_, std::move(cfb), std::move(mdc)),
        literal_(stage_, uint8_t(PacketTag::literalData), kChunkBits) {}

  // Version byte, prefix and the literal packet's header fields.
  Result<> start(ByteView prefix) {
    const uint8_t version = 1;
    if (auto r = encrypted_.write(ByteView(&version, 1)); !r) return r;
    if (auto r = stage_.write(prefix); !r) return r;
    Bytes header{'b', uint8_t(kPayloadName.size())};
    append(header, asBytes(kPayloadName));
    appendU32(header, 0);
    return literal_.write(header);
  }

  Result<> write(ByteView data) override {
    if (closed_) return fail("write after the encrypted message was closed");
    return literal_.write(data);
  }

  Result<> close() override {
    if (closed_) return {};
    closed_ = true;
    if (auto r = literal_.finish(); !r) return r;
    if (auto r = stage_.finish(); !r) return r;
    return encrypted_.finish();
  }

 private:
  PartialBodyWriter encrypted_;
  EncryptStage stage_;
  PartialBodyWriter literal_;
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
  auto writer = std::make_unique<SealWriter>(out, std::move(*cfb), std::move(*mdc));
  if (auto r = writer->start(prefix); !r) return fail(r.error());
  return std::unique_ptr<ClosingSink>(std::move(writer));
}

}  // namespace mervanto::openpgp
