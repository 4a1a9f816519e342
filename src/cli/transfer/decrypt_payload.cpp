#include "cli/transfer/decrypt_payload.h"

#include <algorithm>

#include "openpgp/decrypt.h"
#include "platform/core_dumps.h"

namespace mervanto {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

Result<> copyUnlocked(openpgp::SealedReader& reader, openpgp::ByteSink& plaintext) {
  openpgp::Bytes buf(kPiece);
  for (;;) {
    auto n = reader.read(buf);
    if (!n) return fail("could not decrypt the file: {}", n.error());
    if (*n == 0) return {};
    if (auto r = plaintext.write(openpgp::ByteView(buf).first(*n)); !r) return r;
  }
}

}  // namespace

Result<> decryptPayload(const GPG& gpg, openpgp::ByteSource& payload,
                        openpgp::ByteSink& plaintext) {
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
    if (*unlocked) return copyUnlocked(reader, plaintext);
  }
  // gpg decrypts the whole of anything else, starting with what the reader
  // has already taken from the payload.
  openpgp::ByteView head = reader.consumed();
  ProcessInput in = [&](std::span<char> buf) -> Result<std::size_t> {
    auto bytes = std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    if (head.empty()) return payload.read(bytes);
    std::size_t n = std::min(head.size(), bytes.size());
    std::copy_n(head.begin(), n, bytes.begin());
    head = head.subspan(n);
    return n;
  };
  return gpg.Decrypt(
      in, [&](std::string_view piece) { return plaintext.write(openpgp::asBytes(piece)); });
}

}  // namespace mervanto
