#pragma once
// Writing a signed message whose signature is made elsewhere (by gpg, as a
// detached signature of the same file): a one-pass signature packet that
// announces the signer, the literal data packet with the content as it
// comes, then the signature. A version 4 signature over binary data hashes
// the content and its own trailer only, so the message is byte for byte what
// a one-pass signer makes, and every reader checks it the same way.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/io.h"
#include "openpgp/packet.h"
#include "openpgp/public_key.h"

namespace mervanto::openpgp {

class SignedWriter final : public ByteSink {
 public:
  // Writes to `out` the announcement of a binary signature by `signer` (a
  // version 4 key or subkey) over `hash`, and the head of the literal data:
  // binary, named `name` (cut to the 255 bytes a name may have, at a
  // character's end), dated `date`, of exactly `size` bytes. `out` must
  // outlive the writer. A literal data packet longer than `longestFixed`
  // (by default the most a length can say) goes out in partial chunks.
  static Result<std::unique_ptr<SignedWriter>> start(ByteSink& out, const PublicKey& signer,
                                                     HashAlgo hash, std::string_view name,
                                                     uint64_t size, uint32_t date,
                                                     uint64_t longestFixed = UINT32_MAX);

  // The content; more than the announced size fails.
  Result<> write(ByteView content) override;

  // Ends the content, which must have been exactly the announced size, and
  // appends the signature taken from `detached` (signature packets, as
  // gpg's binary detached signing writes them): the one by the announced
  // key, which must be a version 4 binary signature over the announced hash
  // by the announced algorithm. Anything else fails, naming what differs:
  // the message would not verify.
  Result<> finish(ByteView detached);

 private:
  SignedWriter(ByteSink& out, const PublicKey& signer, HashAlgo hash, uint64_t size);

  ByteSink& out_;
  const PublicKey& signer_;
  HashAlgo hash_;
  uint64_t size_;
  uint64_t written_ = 0;
  // Content too long for one length: partial chunks instead.
  std::unique_ptr<PartialBodyWriter> chunked_;
};

// A literal data packet's name: at most 255 bytes, cut before a UTF-8
// character that would not fit whole.
std::string_view literalName(std::string_view name);

}  // namespace mervanto::openpgp
