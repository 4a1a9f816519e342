#pragma once
// Opening a message in the shape encryptTo seals it (public-key encrypted
// session key packets, then one version 1 integrity-protected data packet
// holding one literal data packet), in two steps so that the private-key
// step stays with the key's holder:
//
//  1. SealedReader::start reads the session key packets and the head of the
//     encrypted packet. keyRequest() is a short message made of those
//     packets and the encrypted packet cut after its random prefix: from it
//     the key's holder (gpg --show-session-key) recovers the session key
//     without ever seeing the data.
//  2. unlock() takes that key, after which read() gives the literal data as
//     a stream, as a full implementation would hand it out, and at its end
//     checks the modification detection code and that nothing follows.
//
// A message of any other shape (no session key packets, a passphrase packet,
// an AEAD or version 2 packet, compression inside, a cipher other than AES,
// bad framing) is not for this reader: opens() or unlock() says so, and
// consumed() gives back every byte read, so that the caller can hand the
// whole message to a full implementation instead.
#include <cstdint>
#include <memory>

#include "core/error.h"
#include "openpgp/bytes.h"
#include "openpgp/io.h"
#include "openpgp/session_key.h"

namespace mervanto::openpgp {

class PacketBodySource;

class SealedReader final : public ByteSource {
 public:
  // Reads the head of the message; fails only when the source does.
  static Result<std::unique_ptr<SealedReader>> start(ByteSource& in);
  ~SealedReader() override;

  bool opens() const { return opens_; }
  // The message to recover the session key from (when opens()).
  ByteView keyRequest() const { return keyRequest_; }
  // Every byte taken from the source, until unlock() gives true.
  ByteView consumed() const { return consumed_; }

  // Decrypts the start of the message with the key: true when the rest can
  // be read here; false when the message is not for this reader after all
  // (the key's cipher is not AES, or the packet does not hold a literal data
  // packet); an error when the key does not open the message.
  Result<bool> unlock(const SessionKey& key);

  // The literal data; its end (0) only once the message's integrity has been
  // checked.
  Result<size_t> read(std::span<uint8_t> buf) override;

 private:
  class Recorder;
  class Plaintext;
  explicit SealedReader(ByteSource& in);
  Result<> readHead();

  std::unique_ptr<Recorder> recorder_;  // the source, copying into consumed_
  Bytes consumed_;
  bool opens_ = false;
  Bytes keyRequest_;
  Bytes prefix_;                                 // the encrypted prefix, as read
  std::unique_ptr<PacketBodySource> encrypted_;  // the rest of the encrypted packet
  std::unique_ptr<Plaintext> plaintext_;         // its packets, decrypted
  std::unique_ptr<PacketBodySource> literal_;    // the file inside
  bool unlocked_ = false;
  bool ended_ = false;
};

}  // namespace mervanto::openpgp
