#include "cli/transfer/seal.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "cli/transfer/compression_choice.h"
#include "openpgp/compress.h"
#include "openpgp/encrypt.h"
#include "openpgp/signed_writer.h"
#include "openpgp/validity.h"
#include "platform/files.h"
#include "platform/process.h"

namespace mervanto {
namespace {

// Large reads: each piece goes through the cipher in one go.
constexpr size_t kReadPiece = 128 * 1024;

// gpg's detached signing of the file, on a thread of its own while the
// file is sealed here. Not waited for, it is stopped: gpg never goes on
// hashing (or asks for a passphrase) for a send that has already failed.
class DetachedSigning {
 public:
  DetachedSigning(const GPG& gpg, std::string key, std::string path, openpgp::HashAlgo digest)
      : thread_([this, &gpg, key = std::move(key), path = std::move(path), digest] {
          signature_ = gpg.SignFileDetached(key, path, digest, &stop_);
        }) {}
  ~DetachedSigning() {
    if (!thread_.joinable()) return;
    stop_.stop();
    thread_.join();
  }
  DetachedSigning(const DetachedSigning&) = delete;
  DetachedSigning& operator=(const DetachedSigning&) = delete;

  Result<std::string> wait() {
    thread_.join();
    return std::move(signature_);
  }

 private:
  ProcessStop stop_;
  Result<std::string> signature_;
  std::thread thread_;  // last: it starts once the rest is there
};

Error changedWhileSent(const std::string& path) {
  return errorf("{} changed while it was being sent", path);
}

}  // namespace

Result<const openpgp::PublicKey*> chooseSigningKey(const GPG& gpg, const openpgp::Key& own) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<const openpgp::PublicKey*> usable =
      openpgp::signingKeysAt(own, openpgp::keyJudgedAt(own, now));
  if (usable.empty()) {
    return fail("your key {} has no key that may sign now",
                openpgp::toHex(own.primary.fingerprint));
  }
  if (usable.size() == 1) return usable.front();
  auto secret = gpg.SecretParts(openpgp::toHex(own.primary.fingerprint));
  if (!secret) return Unexpected(secret.error());
  for (const openpgp::PublicKey* key : usable) {
    if (std::ranges::find(*secret, openpgp::toHex(key->fingerprint)) != secret->end()) return key;
  }
  // None is here: gpg says so, in its words, when it is asked to sign.
  return usable.front();
}

Result<> signAndSeal(const GPG& gpg, const std::string& path, const SealKeys& keys,
                     openpgp::ByteSink& sink, Progress& bar) {
  // gpg reads the file by its name, this by its own handle: both have read
  // the same bytes when the name still gives the same file, unchanged, at
  // the end.
  auto before = statFile(path);
  if (!before) return Unexpected(before.error());
  auto file = openForReading(path, 0);
  if (!file) return Unexpected(file.error());
  // gpg asks for a passphrase, when it needs one, as it signs: after it has
  // read the file.
  DetachedSigning signing(gpg, openpgp::toHex(keys.signer->fingerprint), path, keys.digest);

  auto encrypt = openpgp::encryptTo(sink, keys.recipients);
  if (!encrypt) return fail("could not encrypt: {}", encrypt.error());
  auto ratio = sampledCompressionRatio(path);
  if (!ratio) return Unexpected(ratio.error());
  // What is worth compressing is compressed around the whole signed
  // message, as gpg's own compression would be, but many times faster.
  openpgp::ByteSink* signedOut = encrypt->get();
  std::unique_ptr<openpgp::ClosingSink> compress;
  if (worthCompressing(*ratio)) {
    auto made = openpgp::compressTo(**encrypt);
    if (!made) return Unexpected(made.error());
    compress = std::move(*made);
    signedOut = compress.get();
  }

  // Dated now, as gpg dates the literal data of the messages it signs.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto writer = openpgp::SignedWriter::start(
      *signedOut, *keys.signer, keys.digest, baseName(path), static_cast<uint64_t>(before->size),
      static_cast<uint32_t>(now.time_since_epoch().count()));
  if (!writer) return Unexpected(writer.error());
  openpgp::Bytes piece(std::min<uint64_t>(kReadPiece, static_cast<uint64_t>(before->size)));
  int64_t read = 0;
  while (read < before->size) {
    auto want = static_cast<std::streamsize>(
        std::min<int64_t>(static_cast<int64_t>(piece.size()), before->size - read));
    std::streamsize got = (*file)->sgetn(reinterpret_cast<char*>(piece.data()), want);
    if (got <= 0) break;
    read += got;
    bar.add(got);
    if (auto r = (*writer)->write(openpgp::ByteView(piece).first(static_cast<size_t>(got))); !r)
      return r;
  }

  auto signature = signing.wait();
  // A file that grew or shrank or was written meanwhile would carry a
  // signature over other bytes than those sent.
  auto after = statFile(path);
  if (!after || after->size != before->size || after->stamp != before->stamp) {
    return Unexpected(changedWhileSent(path));
  }
  if (read != before->size) return fail("could not read all of {}", path);
  if (!signature) return Unexpected(signature.error());
  if (auto r = (*writer)->finish(openpgp::asBytes(*signature)); !r) return r;
  if (compress) {
    if (auto closed = compress->close(); !closed) return closed;
  }
  return (*encrypt)->close();
}

}  // namespace mervanto
