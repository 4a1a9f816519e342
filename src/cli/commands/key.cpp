// The account key commands: move the account to another key with a change
// statement both keys sign, so that contacts who pinned the old key can
// follow; or upload the current key again after its expiry or user IDs
// changed.
#include "cli/app.h"
#include "cli/format.h"
#include "cli/run.h"
#include "core/flags.h"
#include "openpgp/fingerprint.h"
#include "openpgp/identity.h"
#include "openpgp/read_key.h"
#include "openpgp/statement.h"

namespace mervanto {

Result<> App::rotateKey(const Args& args) {
  FlagSet flags("key rotate");
  std::string& newFlag = flags.string("new", "", "new GnuPG key fingerprint, key ID, or email");
  if (auto parsed = parseArgs(flags, args); !parsed) return Unexpected(parsed.error());
  // Without an account, nothing else about the command matters yet.
  if (auto ok = requireAccount(); !ok) return ok;
  if (newFlag.empty()) return Unexpected(Error::usage("key rotate needs --new KEY"));

  // Everything about the new key is checked before anything is signed.
  auto newFingerprint = gpg.ResolveSecretKey(newFlag);
  if (!newFingerprint) return Unexpected(newFingerprint.error());
  if (*newFingerprint == cfg.Fingerprint) {
    return fail(
        "that's already your key; to upload a new expiry or user ID for it, run `mervanto key "
        "refresh`");
  }
  auto armored = gpg.ExportPublic(*newFingerprint);
  if (!armored) return Unexpected(armored.error());
  auto newKey = openpgp::readPublicKey(*armored, *newFingerprint);
  if (!newKey) return Unexpected(newKey.error());
  if (!openpgp::hasEmail(*newKey, cfg.Email)) {
    return fail("the new key has no user ID for {}", cfg.Email);
  }

  // Signs in with the old key, and tells how many files still need it.
  auto lists = list();
  if (!lists) return Unexpected(lists.error());
  size_t waiting = lists->Received.size();

  printf("Signing the key change with your old key, then your new key (gpg may ask for each)...\n");
  std::string statement =
      openpgp::transitionStatement(cfg.Email, cfg.Fingerprint, *newFingerprint, Time::now());
  auto oldSignature = gpg.DetachSign(cfg.Fingerprint, statement);
  if (!oldSignature) return Unexpected(oldSignature.error());
  auto newSignature = gpg.DetachSign(*newFingerprint, statement);
  if (!newSignature) return Unexpected(newSignature.error());
  auto challenge = signChallenge(cfg.Email, *newFingerprint);
  if (!challenge) return Unexpected(challenge.error());

  rotateReply reply;
  if (auto put = client->call("PUT", "/api/key",
                              RequestBody{{"public_key", *armored},
                                          {"challenge_id", challenge->challengeID},
                                          {"signature", challenge->signature},
                                          {"transition_statement", statement},
                                          {"old_signature", *oldSignature},
                                          {"new_signature", *newSignature}},
                              into(reply));
      !put) {
    return put;
  }
  std::string oldFingerprint = cfg.Fingerprint;
  cfg.Fingerprint = reply.Fingerprint;
  if (auto saved = store.save(kConfigFile, cfg); !saved) return saved;
  // The session was opened with the old key.
  store.remove(kSessionFile);

  printf("Your account now uses {}\n(was {})\n", openpgp::groupFingerprint(reply.Fingerprint),
         openpgp::groupFingerprint(oldFingerprint));
  if (waiting > 0) {
    printf(
        "\n{} waiting for you were encrypted to your old key. Keep the old private key until "
        "you've downloaded them.\n",
        plural(static_cast<int64_t>(waiting), "file"));
  }
  printf(
      "Contacts who have your old key will see the change, signed by that key, and be asked to "
      "accept it.\n");
  return {};
}

Result<> App::refreshKey(const Args& args) {
  FlagSet flags("key refresh");
  if (auto parsed = parseArgs(flags, args); !parsed) return Unexpected(parsed.error());
  if (auto ok = requireAccount(); !ok) return ok;
  auto armored = gpg.ExportPublic(cfg.Fingerprint);
  if (!armored) return Unexpected(armored.error());
  auto key = openpgp::readOwnKey(*armored, cfg.Fingerprint);
  if (!key) return Unexpected(key.error());
  // The signed challenge alone proves who holds the key: no session is used.
  auto challenge = signChallenge(cfg.Email, cfg.Fingerprint);
  if (!challenge) return Unexpected(challenge.error());
  if (auto posted = client->call("POST", "/api/key/refresh",
                                 RequestBody{{"email", cfg.Email},
                                             {"public_key", *armored},
                                             {"challenge_id", challenge->challengeID},
                                             {"signature", challenge->signature}});
      !posted) {
    return posted;
  }
  store.remove(kSessionFile);
  printf("Uploaded the current copy of {}.\n", openpgp::groupFingerprint(cfg.Fingerprint));
  if (Time expires = openpgp::keyExpiry(*key); !expires.isZero()) {
    printf("It now expires {}.\n", formatDate(expires));
  }
  return {};
}

}  // namespace mervanto
