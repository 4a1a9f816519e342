#pragma once
// A throwaway GnuPG home for tests of code that runs gpg through the runner.
// The runner passes its own environment on and adds no --homedir, so the
// home is made the process's through GNUPGHOME for the object's lifetime.
#include <string>

#include "support/gpg_home.h"
#include "support/scoped_env.h"

namespace mervanto::test {

class GnupgHome : public GpgHome {
 public:
  GnupgHome() : env_("GNUPGHOME", path().string()) {}

  std::string addKey(const std::string& uid) { return generate(uid).fingerprint; }

  // A key whose secret part is protected by a passphrase.
  std::string addProtectedKey(const std::string& uid, const std::string& passphrase) {
    // A minimal passphrase hash count keeps this fast; the agent's calibrated
    // count takes seconds on a busy machine.
    setAgentOptions("");
    mustRun({"--passphrase", passphrase, "--quick-gen-key", uid, "ed25519", "sign,cert", "never"});
    std::string listing = mustRun({"--with-colons", "--list-secret-keys", uid});
    std::size_t fpr = listing.find("\nfpr:");
    std::size_t start = fpr + 1;
    for (int i = 0; i < 9; ++i) start = listing.find(':', start) + 1;
    return listing.substr(start, listing.find(':', start) - start);
  }

  // Writes the agent's options and makes the next gpg start an agent that
  // reads them.
  void setAgentOptions(const std::string& lines) {
    writeFile(path() / "gpg-agent.conf", "allow-loopback-pinentry\ns2k-count 65536\n" + lines);
    runCommand({"gpgconf", "--homedir", path().string(), "--kill", "gpg-agent"});
  }

 private:
  ScopedEnv env_;
};

}  // namespace mervanto::test
