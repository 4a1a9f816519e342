#pragma once
// A throwaway GnuPG home for tests: generates keys without passphrases,
// exports, imports and signs with the real gpg. The agent it starts is
// stopped when the home goes away.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/command.h"
#include "support/temp_dir.h"

namespace mervanto::test {

struct GeneratedKey {
  std::string fingerprint;  // upper-case hex, as gpg prints it
  std::string publicKey;    // armored
  std::string secretKey;    // armored
};

class GpgHome {
 public:
  GpgHome();
  ~GpgHome();
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

  // gpg --homedir HOME --batch ... ; run() reports, mustRun() throws on failure.
  CommandResult run(const std::vector<std::string>& args, std::string_view input = {}) const;
  std::string mustRun(const std::vector<std::string>& args, std::string_view input = {}) const;

  // A new key for userId. algo is gpg's name for the primary key algorithm
  // ("ed25519", "rsa3072", "nistp256", "brainpoolP256r1", "dsa2048", ...); an
  // encryption subkey of the matching kind is added (cv25519, the same RSA
  // size, ECDH on the same curve, elg2048 for DSA). expire as gpg takes it:
  // "never", "1d", "2y", ... extra gpg options such as {"--faked-system-time",
  // "EPOCH"} go before each command.
  GeneratedKey generate(const std::string& userId, const std::string& algo = "ed25519",
                        const std::string& expire = "never",
                        const std::vector<std::string>& extra = {});
  void importKey(const std::string& armored) const;
  std::string exportPublic(const std::string& fingerprint) const;
  std::string exportSecret(const std::string& fingerprint) const;
  // An armored detached signature of data; extra gpg options such as
  // {"--digest-algo", "SHA1"} go before --detach-sign.
  std::string detachSign(const std::string& fingerprint, std::string_view data,
                         const std::vector<std::string>& extra = {}) const;

 private:
  TempDir dir_;
};

// Keys that are slow to make (RSA, DSA with ElGamal) are generated once per
// test binary in a shared home and handed out by algorithm name; import them
// into a home of your own to sign with them.
const GeneratedKey& cachedKey(const std::string& algo);

}  // namespace mervanto::test
