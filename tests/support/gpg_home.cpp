/*
 * Drives the gpg program on a private home folder. Key creation, import, export and signing all go
 * through mustRun, which turns a non-zero exit into an exception, and through run, which adds the
 * options for unattended use. Generation reads the new key's fingerprint from a colon listing and
 * uses it for the steps that follow. cachedKey keeps one shared home and a map of finished keys
 * for the whole process.
 */
#include "support/gpg_home.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace mervanto::test {

namespace {

// Picks the encryption subkey's algorithm to go with the primary's: rsa3072 gives rsa3072, dsa2048
// gives elg2048.
std::string subkeyAlgo(const std::string& algo) {
  if (algo == "ed25519") return "cv25519";
  if (algo.starts_with("rsa")) return algo;
  if (algo.starts_with("dsa")) return "elg2048";
  return algo;  // nistp256, brainpoolP256r1, ...: ECDH on the same curve
}

// The fingerprint of the last primary key in a colon listing.
std::string lastFingerprint(const std::string& listing) {
  std::string fpr;
  bool afterPrimary = false;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\n', pos);
    std::string line = listing.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? listing.size() : end + 1;
    // Subkeys have fpr lines too, so the flag lets through just the one that follows a primary key
    // record. Later primaries overwrite earlier ones.
    if (line.starts_with("pub:") || line.starts_with("sec:")) afterPrimary = true;
    else if (line.starts_with("sub:") || line.starts_with("ssb:")) afterPrimary = false;
    else if (line.starts_with("fpr:") && afterPrimary) {
      // fpr:::::::::FINGERPRINT:
      size_t start = 0;
      // Steps past nine colons to the tenth field. In fpr:::::::::ABCD: the ninth colon is at
      // index 11, so start ends at 12 and the field runs up to index 16.
      for (int i = 0; i < 9; ++i) start = line.find(':', start) + 1;
      fpr = line.substr(start, line.find(':', start) - start);
      afterPrimary = false;
    }
  }
  return fpr;
}

}  // namespace

GpgHome::GpgHome() {
  // gpg warns about a home folder that other users can access.
  chmod(dir_.path().c_str(), 0700);
  writeFile(dir_ / "gpg-agent.conf", "allow-loopback-pinentry\n");
}

GpgHome::~GpgHome() {
  // The destructor body runs before dir_ is destroyed, so gpgconf can still find the agent through
  // the folder.
  runCommand({"gpgconf", "--homedir", dir_.path().string(), "--kill", "gpg-agent"});
}

CommandResult GpgHome::run(const std::vector<std::string>& args, std::string_view input) const {
  // Loopback mode with an empty passphrase keeps gpg from prompting. The caller's arguments come
  // last because the command must follow the options.
  std::vector<std::string> argv = {"gpg", "--homedir", dir_.path().string(), "--batch",
                                   "--no-tty", "--pinentry-mode", "loopback", "--passphrase", ""};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, input);
}

std::string GpgHome::mustRun(const std::vector<std::string>& args, std::string_view input) const {
  CommandResult r = run(args, input);
  if (r.status != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += " " + a;
    throw std::runtime_error("gpg" + cmd + " failed: " + r.err);
  }
  return r.out;
}

GeneratedKey GpgHome::generate(const std::string& userId, const std::string& algo,
                               const std::string& expire, const std::vector<std::string>& extra) {
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), extra.begin(), extra.end());
    return args;
  };
  // The primary can sign and certify but not encrypt. Its fingerprint has to be looked up before
  // the subkey can be added, and the exports come last so that they contain both keys.
  mustRun(with({"--quick-gen-key", userId, algo, "sign,cert", expire}));
  GeneratedKey key;
  key.fingerprint = lastFingerprint(mustRun(with({"--with-colons", "--list-keys", userId})));
  mustRun(with({"--quick-add-key", key.fingerprint, subkeyAlgo(algo), "encr", expire}));
  key.publicKey = exportPublic(key.fingerprint);
  key.secretKey = exportSecret(key.fingerprint);
  return key;
}

void GpgHome::importKey(const std::string& armored) const { mustRun({"--import"}, armored); }

std::string GpgHome::exportPublic(const std::string& fingerprint) const {
  return mustRun({"--armor", "--export", fingerprint});
}

std::string GpgHome::exportSecret(const std::string& fingerprint) const {
  return mustRun({"--armor", "--export-secret-keys", fingerprint});
}

std::string GpgHome::detachSign(const std::string& fingerprint, std::string_view data,
                                const std::vector<std::string>& extra) const {
  // The exclamation mark makes gpg use exactly this key instead of choosing a subkey itself.
  std::vector<std::string> args = {"--local-user", fingerprint + "!", "--armor"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("--detach-sign");
  return mustRun(args, data);
}

const GeneratedKey& cachedKey(const std::string& algo) {
  static std::mutex mu;
  static std::map<std::string, GeneratedKey> keys;
  static GpgHome home;  // lives for the test binary
  // Held during generation as well, so two threads asking for one algorithm don't both make it.
  // References into a std::map stay valid when other keys are added.
  std::lock_guard lock(mu);
  auto it = keys.find(algo);
  if (it == keys.end())
    it = keys.emplace(algo, home.generate("Cached " + algo + " <" + algo + "@example.org>", algo))
             .first;
  return it->second;
}

}  // namespace mervanto::test
