#include "cli/transfer/decrypt_payload.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "cli/transfer/bounded_pipe.h"
#include "openpgp/decrypt.h"
#include "platform/core_dumps.h"

namespace mervanto {
namespace {

// The unlocked message as the reader takes it, noting the decryption's
// first failure (the reader's own wording of it is about reading).
class DecryptedSource final : public openpgp::ByteSource {
 public:
  explicit DecryptedSource(openpgp::SealedReader& reader) : reader_(reader) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    auto n = reader_.read(buf);
    if (!n && !failure_) failure_ = n.error();
    return n;
  }
  const std::optional<Error>& failure() const { return failure_; }

  // Reads what the reader left to the end, where the integrity code is
  // checked: a file refused because it was changed on the way must be
  // reported as changed, not as whatever the check made of the damage.
  void settle() {
    openpgp::Bytes rest(kSettleBytes);
    while (!failure_) {
      auto n = read(rest);
      if (!n || *n == 0) return;
    }
  }

 private:
  static constexpr size_t kSettleBytes = 16 << 10;
  openpgp::SealedReader& reader_;
  std::optional<Error> failure_;
};

// gpg decrypts the whole of the payload, starting with what the reader has
// already taken from it, into a pipe that `read` takes from.
Result<> decryptInGpg(const GPG& gpg, openpgp::ByteView head, openpgp::ByteSource& payload,
                      const std::function<void(openpgp::ByteSource&)>& read) {
  BoundedPipe plaintext(128 << 10);
  Result<> decrypted;
  std::thread decrypting([&] {
    ProcessInput in = [&](std::span<char> buf) -> Result<std::size_t> {
      auto bytes = std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
      if (head.empty()) return payload.read(bytes);
      std::size_t n = std::min(head.size(), bytes.size());
      std::copy_n(head.begin(), n, bytes.begin());
      head = head.subspan(n);
      return n;
    };
    decrypted = gpg.Decrypt(
        in, [&](std::string_view piece) { return plaintext.write(openpgp::asBytes(piece)); });
    plaintext.closeWrite(decrypted ? std::nullopt : std::optional<Error>(decrypted.error()));
  });
  read(plaintext);
  // Closing the reading end first means gpg's output can never stay blocked.
  plaintext.closeRead();
  decrypting.join();
  // gpg failing because the reader stopped taking its output is no failure.
  if (!decrypted && plaintext.writeRefused()) return {};
  return decrypted;
}

}  // namespace

Result<> decryptPayload(const GPG& gpg, openpgp::ByteSource& payload,
                        const std::function<void(openpgp::ByteSource& plaintext)>& read) {
  // The session key is in memory (gpg's text, then the cipher) from here
  // until the reader goes.
  NoCoreDumps noDumps;
  auto sealed = openpgp::SealedReader::start(payload);
  if (!sealed) return Unexpected(sealed.error());
  openpgp::SealedReader& reader = **sealed;
  if (reader.opens()) {
    auto key = gpg.DecryptSessionKey(reader.keyRequest());
    if (!key) return Unexpected(key.error());
    auto unlocked = reader.unlock(*key);
    openpgp::wipe(key->key);
    if (!unlocked) return fail("could not decrypt the file: {}", unlocked.error());
    if (*unlocked) {
      DecryptedSource plaintext(reader);
      read(plaintext);
      plaintext.settle();
      if (plaintext.failure()) return fail("could not decrypt the file: {}", *plaintext.failure());
      return {};
    }
  }
  return decryptInGpg(gpg, reader.consumed(), payload, read);
}

}  // namespace mervanto
