// The account commands: register and verify a new account, log in to an
// existing one, and show what the server holds for it.
#include "cli/app.h"
#include "cli/email.h"
#include "cli/format.h"
#include "cli/run.h"
#include "cli/signin.h"
#include "core/flags.h"
#include "core/quote.h"
#include "net/records.h"
#include "openpgp/identity.h"
#include "openpgp/read_key.h"

namespace mervanto {
namespace {

constexpr std::string_view kKeyHelp = "GnuPG key fingerprint, key ID, or email";

}  // namespace

// Stores the account before it is verified, because verify is a separate run that takes the email
// and fingerprint from config.json.
Result<> App::registerAccount(const Args& args) {
  FlagSet flags("register");
  std::string& emailFlag = flags.string("email", "", "your email address");
  std::string& keyFlag = flags.string("key", "", std::string(kKeyHelp));
  if (auto parsed = parseArgs(flags, args); !parsed) return Unexpected(parsed.error());
  if (emailFlag.empty() || keyFlag.empty()) {
    return Unexpected(Error::usage("register needs --email and --key"));
  }
  std::string email = canonicalEmail(emailFlag);

  // The key may be named in any of the forms in kKeyHelp; from here on only the fingerprint it
  // resolves to is used, so the export, the check and the stored configuration all mean the same
  // key.
  auto fingerprint = gpg.ResolveSecretKey(keyFlag);
  if (!fingerprint) return Unexpected(fingerprint.error());
  auto armored = gpg.ExportPublic(*fingerprint);
  if (!armored) return Unexpected(armored.error());
  // Read under the key policy, so that the server is never handed a key the
  // program itself would refuse.
  auto key = openpgp::readPublicKey(*armored, *fingerprint);
  if (!key) return Unexpected(key.error());
  // Checked before the server is contacted, so that a key without this address ends with the gpg
  // command that adds it and no registration is started.
  if (!openpgp::hasEmail(*key, email)) {
    return fail("key {} has no user ID for {}; add one with `gpg --quick-add-uid {} {}`",
                groupFingerprint(*fingerprint), email, *fingerprint, email);
  }

  registerReply reply;
  if (auto sent =
          client->call("POST", "/api/register",
                       RequestBody{{"email", email}, {"public_key", *armored}}, into(reply));
      !sent) {
    return Unexpected(sent.error());
  }
  // Replaced only once the server has accepted the request; a refused registration leaves the
  // previous account in place, in memory and on disk.
  cfg = Config{server, email, *fingerprint};
  if (auto saved = store.save(kConfigFile, cfg); !saved) return saved;
  // A session left from an earlier account would otherwise be reused by the next signIn under the
  // new configuration.
  store.remove(kSessionFile);

  // The message is the server's text, so control sequences in it are escaped before they reach the
  // terminal.
  printf("{}\nKey: {}\n\nFinish with:\n  mervanto verify CODE\n\n", escapeControls(reply.Message),
         groupFingerprint(*fingerprint));
  printf("Mervanto is in beta. By using it you agree to the terms at {}/terms\n", server);
  return {};
}

// Sends two proofs in one request: the emailed code for the address and the signed challenge for
// the key. The reply carries a token, so the user is signed in afterwards without a separate
// login.
Result<> App::verify(const Args& args) {
  FlagSet flags("verify");
  auto positional = parseArgs(flags, args);
  if (!positional) return Unexpected(positional.error());
  if (auto one = requireArgs(*positional, "the code from your email: mervanto verify ABCD-EFGH");
      !one) {
    return one;
  }
  if (auto ok = requireAccount(); !ok) return ok;

  // The signature is made before the request because both go together; challenge_id tells the
  // server which challenge it answers.
  auto signedChallenge = signChallenge(cfg.Email, cfg.Fingerprint);
  if (!signedChallenge) return Unexpected(signedChallenge.error());
  tokenReply token;
  // The code goes as typed: its form is the server's business.
  if (auto sent = client->call("POST", "/api/register/verify",
                               RequestBody{{"email", cfg.Email},
                                           {"code", positional->front()},
                                           {"challenge_id", signedChallenge->challengeID},
                                           {"signature", signedChallenge->signature}},
                               into(token));
      !sent) {
    return Unexpected(sent.error());
  }
  if (auto saved = saveSession(token.Token, token.ExpiresAt); !saved) return saved;
  printf("You're registered as {}.\nSend a file with: mervanto send FILE --to EMAIL\n", cfg.Email);
  return {};
}

// Switches this computer to an existing account. Nothing is written to config.json until the
// server has accepted the key, so a failed login keeps the old account.
Result<> App::login(const Args& args) {
  FlagSet flags("login");
  std::string& emailFlag = flags.string("email", "", "your Mervanto email address");
  std::string& keyFlag = flags.string("key", "", std::string(kKeyHelp));
  if (auto parsed = parseArgs(flags, args); !parsed) return Unexpected(parsed.error());
  if (emailFlag.empty() || keyFlag.empty()) {
    return Unexpected(Error::usage("login needs --email and --key"));
  }
  auto fingerprint = gpg.ResolveSecretKey(keyFlag);
  if (!fingerprint) return Unexpected(fingerprint.error());

  // The server decides through the signed challenge whether this key belongs
  // to an account with this email; until it has, the old account stays.
  Config previous = cfg;
  // signIn takes no arguments, so the account to try has to be in cfg before the call.
  cfg = Config{server, canonicalEmail(emailFlag), *fingerprint};
  // With a stored session signIn could succeed without a signed challenge, and the new email and
  // key would be saved unproven.
  store.remove(kSessionFile);
  if (auto signedIn = signIn(); !signedIn) {
    // Only the copy in memory needs restoring, as config.json has not been touched. The removed
    // session stays gone, so the old account's next sign-in signs a new challenge.
    cfg = previous;
    return signedIn;
  }
  if (auto saved = store.save(kConfigFile, cfg); !saved) return saved;
  printf("Signed in as {} with key {}.\n", cfg.Email, groupFingerprint(*fingerprint));
  return {};
}

Result<> App::whoami(const Args& args) {
  FlagSet flags("whoami");
  if (auto parsed = parseArgs(flags, args); !parsed) return Unexpected(parsed.error());
  if (auto signedIn = signIn(); !signedIn) return signedIn;
  accountReply account;
  if (auto got = client->call("GET", "/api/me", std::nullopt, into(account)); !got) {
    return Unexpected(got.error());
  }
  // The JSON result returns before the warning below; it gives both fingerprints instead, so that
  // a script can compare them itself.
  if (data) {
    printJson({{"email", account.Email},
               {"fingerprint", account.Fingerprint},
               {"local_fingerprint", cfg.Fingerprint},
               {"server", server},
               {"created_at", rfc3339OrNull(account.CreatedAt)}});
    return {};
  }
  printf("Email   {}\nKey     {}\nServer  {}\nSince   {}\n", escapeControls(account.Email),
         escapeControls(groupFingerprint(account.Fingerprint)), server,
         formatDate(account.CreatedAt));
  // The key shown above is the server's; this one comes from the local configuration, and the two
  // can differ when the account's key was changed elsewhere.
  if (account.Fingerprint != cfg.Fingerprint) {
    printf("\nWarning: the server has a different key than this machine ({}).\n",
           groupFingerprint(cfg.Fingerprint));
  }
  return {};
}

}  // namespace mervanto
