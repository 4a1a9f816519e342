#pragma once
// The GnuPG runner: the one place that starts gpg, for every step that needs
// the user's private key. The program never sees a private key or a
// passphrase; when gpg needs a passphrase it asks the user itself (through
// its agent), so nothing here may add an option that would stop it asking.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/session_key.h"
#include "platform/process.h"

namespace mervanto {

struct GPG {
  std::string bin;  // the program to start: a path, or a bare name looked up on PATH

  // The process for one run: bin with the options every run carries, then args.
  ProcessSpec command(const std::vector<std::string>& args) const;

  // Runs gpg and waits for it. `in` feeds its standard input (none: the null
  // device, never the console); `out` takes its standard output as it comes.
  // A failure comes back worded by wrap.
  Result<> run(const ProcessInput* in, const ProcessOutput& out,
               const std::vector<std::string>& args) const;

  // The one sentence for a failed run, from the run's error and what gpg
  // wrote to standard error.
  Error wrap(const Error& err, std::string_view stderrText) const;

  // The fingerprint (upper case) of the one secret primary key that the query
  // (fingerprint, key ID or email) names.
  Result<std::string> ResolveSecretKey(std::string_view query) const;

  // The ASCII-armored public key, exported minimal.
  Result<std::string> ExportPublic(std::string_view key) const;

  // An ASCII-armored detached signature of data by the key.
  Result<std::string> DetachSign(std::string_view key, std::string_view data) const;

  // The fingerprints (upper case) of the key's primary key and subkeys whose
  // secret part gpg has (on disk or on a card), from the key's fingerprint.
  Result<std::vector<std::string>> SecretParts(std::string_view key) const;

  // A binary detached signature of the file at path with the digest (one of
  // the SHA-2 hashes), by exactly the key or subkey with this fingerprint:
  // gpg picks no other. gpg reads the file itself; `stop` (may be null) ends
  // the run early from another thread.
  Result<std::string> SignFileDetached(std::string_view signingKey, const std::string& path,
                                       openpgp::HashAlgo digest, ProcessStop* stop) const;

  // Decrypts the message read from in, streaming the plaintext into out.
  // Whatever out received must be thrown away when this fails: only gpg's
  // status lines, read after the run, tell that the decryption succeeded.
  Result<> Decrypt(const ProcessInput& in, const ProcessOutput& out) const;

  // The session key of an encrypted message, from a request made of its
  // session key packets and the head of its encrypted packet (see
  // openpgp::SealedReader): the private-key step stays in gpg, which never
  // sees the data. The key comes back through a pipe, never a file.
  Result<openpgp::SessionKey> DecryptSessionKey(openpgp::ByteView request) const;
};

// $MERVANTO_GPG with surrounding white space removed, or "gpg" (made once,
// with the application context).
GPG newGPG();

// The last n lines of gpg's standard error as one line: each trimmed and
// without its own "gpg: " prefix, joined by "; ".
std::string lastLines(std::string_view text, std::size_t n);

}  // namespace mervanto
