#pragma once
// Sealing a file for sending: gpg makes a detached signature of the file
// while the file is read here, framed as a one-pass signed message around
// gpg's signature, compressed when that pays, and encrypted to the
// recipients as it goes. gpg only hashes the file and signs; the file's
// bytes never pass through it, so sealing runs at the speed of the cipher.
#include <string>
#include <vector>

#include "cli/gpg.h"
#include "cli/transfer/progress.h"
#include "core/error.h"
#include "openpgp/io.h"
#include "openpgp/key.h"

namespace mervanto {

// What a file is sealed with: the keys it is encrypted to, and the key (or
// subkey) of the sender's and the digest that gpg signs it with.
struct SealKeys {
  std::vector<const openpgp::Key*> recipients;
  const openpgp::PublicKey* signer = nullptr;
  openpgp::HashAlgo digest = openpgp::HashAlgo::sha256;
};

// The key of the sender's that gpg signs with: the first key that may sign
// now (the newest signing subkey, else the primary key) whose secret part
// gpg has, asking gpg only when there is a choice. The announcement written
// before the signature names it, so gpg is told to use exactly this one.
Result<const openpgp::PublicKey*> chooseSigningKey(const GPG& gpg, const openpgp::Key& own);

// Signs the file at path, encrypts it and writes the sealed message into
// sink, counting the file's bytes into bar. A file that changes meanwhile
// (another size, another modification or change time, another file under
// the name) fails with "PATH changed while it was being sent".
Result<> signAndSeal(const GPG& gpg, const std::string& path, const SealKeys& keys,
                     openpgp::ByteSink& sink, Progress& bar);

}  // namespace mervanto
