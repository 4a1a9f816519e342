#include "openpgp/decrypt.h"

#include <algorithm>
#include <cstring>

#include "core/side_stage.h"
#include "openpgp/crypto/cipher.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/packet.h"

namespace mervanto::openpgp {
namespace {

// What a message sealed for a few people can need, with room to spare: an
// RSA-16384 session key packet is about 2 KiB. Beyond this the message goes
// to the full implementation, not refused.
constexpr size_t kMaxSessionKeyPackets = 64;
constexpr uint64_t kMaxSessionKeyPacket = 4096;
constexpr size_t kWork = 64 * 1024;

}  // namespace

// The source, copying what it reads until the message is unlocked.
class SealedReader::Recorder final : public ByteSource {
 public:
  Recorder(ByteSource& in, Bytes& record) : in_(in), record_(record) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    auto n = in_.read(buf);
    if (n && recording_) append(record_, ByteView(buf.first(*n)));
    return n;
  }
  void stop() { recording_ = false; }

 private:
  ByteSource& in_;
  Bytes& record_;
  bool recording_ = true;
};

// The packets inside the encrypted packet, decrypted. The end comes only
// after the modification detection code has matched and the message has
// ended with the encrypted packet; an error, once met, stays. The code's
// SHA-1 costs several times what the decryption does, so it is taken on a
// thread of its own.
class SealedReader::Plaintext final : public ByteSource {
 public:
  Plaintext(crypto::CfbStream cfb, crypto::Hasher mdc, std::unique_ptr<PacketBodySource> body,
            ByteSource& message)
      : cfb_(std::move(cfb)),
        mdc_(std::move(mdc)),
        hashing_([this](ByteView batch) {
          mdc_.update(batch);
          return Result<>{};
        }),
        body_(std::move(body)),
        message_(message) {}

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (failure_) return Unexpected(*failure_);
    while (!done_ && !buf.empty()) {
      if (end_ - begin_ > kMdcPacket) {
        size_t n = std::min(buf.size(), end_ - begin_ - kMdcPacket);
        ByteView out = ByteView(work_).subspan(begin_, n);
        std::copy(out.begin(), out.end(), buf.begin());
        (void)hashing_.put(out);  // hashing cannot fail
        begin_ += n;
        return n;
      }
      if (auto r = refill(); !r) {
        failure_ = r.error();
        return Unexpected(r.error());
      }
    }
    return size_t(0);
  }

 private:
  // More of the encrypted packet, decrypted, after what is held back.
  Result<> refill() {
    std::memmove(work_.data(), work_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    auto n = body_->read(std::span(work_).subspan(end_));
    if (!n) return fail(n.error());
    if (*n == 0) return finish();
    auto fresh = std::span(work_).subspan(end_, *n);
    if (auto r = cfb_.update(fresh, fresh); !r) return r;
    end_ += *n;
    return {};
  }

  // At the end of the encrypted packet: the code over everything before it,
  // and then the end of the message.
  Result<> finish() {
    ByteView tail = ByteView(work_).subspan(begin_, end_ - begin_);
    if (tail.size() != kMdcPacket || tail[0] != kMdcHeader[0] || tail[1] != kMdcHeader[1])
      return fail("the encrypted data ends without its modification detection code");
    (void)hashing_.put(tail.first(sizeof(kMdcHeader)));
    (void)hashing_.drain();
    if (mdc_.finish() != Bytes(tail.begin() + sizeof(kMdcHeader), tail.end()))
      return fail("the encrypted data was changed: its modification detection code does not match");
    auto after = readPacketHeader(message_);
    if (!after) return fail(after.error());
    if (*after) return fail("the message goes on after its encrypted data");
    begin_ = end_ = 0;
    done_ = true;
    return {};
  }

  crypto::CfbStream cfb_;
  crypto::Hasher mdc_;
  SideStage hashing_;  // after mdc_, which it feeds
  std::unique_ptr<PacketBodySource> body_;
  ByteSource& message_;
  // work_[begin_, end_) is decrypted and not yet given out; its last
  // kMdcPacket bytes are held back, as they may be the detection code.
  Bytes work_ = Bytes(kWork);
  size_t begin_ = 0, end_ = 0;
  bool done_ = false;
  std::optional<Error> failure_;
};

SealedReader::SealedReader(ByteSource& in) : recorder_(std::make_unique<Recorder>(in, consumed_)) {}
SealedReader::~SealedReader() = default;

Result<std::unique_ptr<SealedReader>> SealedReader::start(ByteSource& in) {
  std::unique_ptr<SealedReader> reader(new SealedReader(in));
  // A head that does not read as expected, for whatever reason, only means
  // the message is not for this reader; the full implementation reading
  // consumed() and the rest will tell what is wrong with it.
  if (auto r = reader->readHead(); !r) reader->opens_ = false;
  return reader;
}

Result<> SealedReader::readHead() {
  for (size_t count = 0;; ++count) {
    size_t headerAt = consumed_.size();
    auto h = readPacketHeader(*recorder_);
    if (!h) return fail(h.error());
    if (!*h) return {};
    auto tag = static_cast<PacketTag>((*h)->tag);
    if (tag == PacketTag::publicKeyEncryptedSessionKey && count < kMaxSessionKeyPackets &&
        (*h)->kind == LengthKind::fixed && (*h)->length <= kMaxSessionKeyPacket) {
      PacketBodySource packet(*recorder_, **h);
      if (auto r = packet.skipRest(); !r) return r;
      continue;
    }
    if (tag != PacketTag::symEncryptedIntegrityProtectedData || count == 0) return {};
    encrypted_ = std::make_unique<PacketBodySource>(*recorder_, **h);
    Bytes head(1 + kRandomPrefix);
    if (auto r = readFull(*encrypted_, head); !r) return r;
    if (head[0] != 1) return {};
    prefix_.assign(head.begin() + 1, head.end());
    keyRequest_.assign(consumed_.begin(), consumed_.begin() + headerAt);
    appendPacket(keyRequest_, PacketTag::symEncryptedIntegrityProtectedData, head);
    opens_ = true;
    return {};
  }
}

Result<bool> SealedReader::unlock(const SessionKey& sessionKey) {
  if (!opens_ || plaintext_) return fail("this message is not one to unlock");
  ByteView key = sessionKey.key;
  if (symKeySize(uint8_t(sessionKey.algo)) == 0 ||
      key.size() != symKeySize(uint8_t(sessionKey.algo)))
    return false;
  auto cfb = crypto::CfbStream::open(crypto::CfbStream::Direction::decrypt, key);
  if (!cfb) return fail(cfb.error());
  auto mdc = crypto::Hasher::create(HashAlgo::sha1);
  if (!mdc) return fail(mdc.error());
  Bytes prefix(kRandomPrefix);
  if (auto r = cfb->update(prefix_, prefix); !r) return fail(r.error());
  // The prefix's last two bytes repeat two before them, a quick check of the
  // key. It is not looked at: a sender of changed messages could learn from
  // whether it held (two bytes of plaintext a time), and the modification
  // detection code at the end decides anyway.
  mdc->update(ByteView(prefix));
  plaintext_ = std::make_unique<Plaintext>(std::move(*cfb), std::move(*mdc), std::move(encrypted_),
                                           *recorder_);
  // Inside must be one literal data packet, as encryptTo writes it; its
  // header fields (format, name, date) say nothing a recipient here needs.
  auto h = readPacketHeader(*plaintext_);
  if (!h || !*h || (*h)->tag != uint8_t(PacketTag::literalData)) return false;
  literal_ = std::make_unique<PacketBodySource>(*plaintext_, **h);
  uint8_t fields[2];
  if (!readFull(*literal_, fields)) return false;
  Bytes rest(size_t(fields[1]) + 4);
  if (!readFull(*literal_, rest)) return false;
  recorder_->stop();
  consumed_ = Bytes();
  unlocked_ = true;
  return true;
}

Result<size_t> SealedReader::read(std::span<uint8_t> buf) {
  if (!unlocked_) return fail("the encrypted message is not unlocked");
  auto n = literal_->read(buf);
  if (!n || *n > 0 || buf.empty() || ended_) return n;
  // After the file, only the end: reading it settles the detection code.
  auto h = readPacketHeader(*plaintext_);
  if (!h) return fail(h.error());
  if (*h) return fail("the encrypted message holds more than one file");
  ended_ = true;
  return size_t(0);
}

}  // namespace mervanto::openpgp
