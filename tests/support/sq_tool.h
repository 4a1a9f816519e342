#pragma once
// Keys and signatures made by the sq command-line tool, for interoperability
// tests against an implementation nobody here wrote.
#include <string>
#include <string_view>
#include <vector>

#include "support/gpg_home.h"

namespace mervanto::test {

// A new key from `sq key generate` with the cipher suite ("cv25519",
// "rsa3k", "rsa4k"): a certification-only primary key, a signing and an
// encryption subkey. fingerprint is the one `sq inspect` prints.
GeneratedKey sqGenerate(const std::string& userId, const std::string& suite = "cv25519");

// The same, made once per test binary per suite (RSA keys are slow to make).
const GeneratedKey& cachedSqKey(const std::string& suite);

// An armored detached signature by the key's signing subkey; extra options
// (such as {"--notation", "!name@example.org", "value"}) are passed to sq sign.
std::string sqDetachSign(const GeneratedKey& key, std::string_view data,
                         const std::vector<std::string>& extra = {});

}  // namespace mervanto::test
