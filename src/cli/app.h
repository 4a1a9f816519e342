#pragma once
// The application context of one command run: where output goes, the server
// of this run, the state store and the account configuration read from it,
// the GnuPG runner and the server client. Every command is an operation of it.
#include <fmt/format.h>

#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <map>
#include <string>
#include <vector>

#include "cli/gpg.h"
#include "cli/signin.h"
#include "cli/store.h"
#include "cli/transfer/progress.h"
#include "cli/transfer/seal.h"
#include "cli/trust/peer_keys.h"
#include "core/error.h"
#include "core/json.h"
#include "net/client.h"
#include "net/records.h"
#include "platform/files.h"
#include "platform/terminal.h"

namespace mervanto {

// The arguments that follow a command word.
using Args = std::vector<std::string>;

class App {
 public:
  App(std::ostream& out, mervanto::store st, GPG gpg)
      : out(out), store(std::move(st)), gpg(std::move(gpg)) {}

  std::ostream& out;               // normal output (standard output)
  std::string server;              // canonical server URL of this run
  mervanto::store store;           // over the configuration folder
  Config cfg;                      // config.json; empty when there is none
  GPG gpg;                         // the GnuPG runner
  std::unique_ptr<Client> client;  // base URL = server, token empty until sign-in
  // Questions to the user go to `prompts` and are answered on `in`, but only
  // when `interactive` says a person is there to answer.
  std::istream* in = &std::cin;
  std::ostream* prompts = &std::cerr;
  std::function<bool()> interactive = isTerminal;
  // With --json, results go to `data` as JSON (and `out` carries the prose
  // to standard error); null otherwise.
  std::ostream* data = nullptr;
  // Whether long work may show a progress line on standard error.
  bool progress = false;

  // A progress line for long work, shown on standard error when `progress`
  // allows it.
  Progress progressLine(std::string label, int64_t total) const {
    return Progress(progress ? prompts : nullptr, std::move(label), total, stderrColumns);
  }

  // Writes one JSON result to `data`, indented, with a line break after it.
  void printJson(const Json& value);

  // Fails unless an account is set up here for this run's server.
  Result<> requireAccount() const;
  // Fails when a link names another server than this run's, with the step
  // that opens it (a bare file ID names none).
  Result<> requireLinkServer(std::string_view link) const;

  // Formats and writes to out; a failed write is ignored.
  template <class... A>
  void printf(fmt::format_string<A...> format, A&&... args) {
    out << fmt::format(format, std::forward<A>(args)...);
  }

  // Sign-in by a signed challenge (signin.cpp). signChallenge has the key
  // sign the challenge text for email; signIn reuses the stored session or
  // gets a new token; saveSession sets the token and stores the session.
  Result<SignedChallenge> signChallenge(std::string_view email, std::string_view keyRef);
  Result<> signIn();
  Result<> saveSession(const std::string& token, const Time& expiresAt);

  // The server's current key and key history for a contact.
  Result<keyReply> fetchKey(std::string_view email);

  // Contacts' keys pinned on this computer (pins.cpp). loadKnown reads the
  // pins under canonical emails; savePin and saveVerified set one and write
  // them all. pinnedPeer decides whether the server's key for a contact may
  // be used, pinning it on first use or after a signed change the user
  // accepts (followKeyChange); confirmPreviousKey asks before a file signed
  // with a replaced key is opened.
  Result<KnownKeys> loadKnown();
  Result<> savePin(KnownKeys& known, const std::string& email, const PinnedKey& pin);
  Result<> saveVerified(KnownKeys& known, const std::string& email, const std::string& fingerprint,
                        std::string_view via);
  Result<peerKeys> pinnedPeer(std::string_view email, std::string_view fingerprintFlag,
                              bool acceptKeyChange);
  Result<> followKeyChange(KnownKeys& known, const peerKeys& peer, bool acceptKeyChange,
                           const PinnedKey& pin);
  Result<> confirmPreviousKey(std::string_view email, std::string_view fingerprint,
                              const Time& retired, bool allowPreviousKey);

  // Sending (send.cpp): the server's limits; a file signed by gpg and
  // encrypted (cli/transfer/seal.h) into a sink, or into a temporary file
  // that is removed when the result goes; and the upload of that file made
  // while it is being sealed, for a server that takes chunked uploads.
  Result<serverInfo> info();
  Result<> sealInto(const std::string& path, const SealKeys& keys, openpgp::ByteSink& sink);
  Result<TempFile> sealFile(const std::string& path, const SealKeys& keys);
  Result<> sealAndUpload(const std::string& path, const SealKeys& keys,
                         const std::map<std::string, std::string>& fields, int64_t maxBytes,
                         uploadReply& sent);

  // The files waiting for this account and those it sent (files.cpp).
  Result<listReply> list();

  // Receiving (get.cpp): downloads the payload with this ID while gpg
  // decrypts it and the signer's signature is checked on the same stream,
  // and saves the content in outDir under a safe, unused name once the
  // download matched sha256 and the signature held. Content past
  // maxFileBytes is refused and nothing is saved.
  struct Opened {
    std::string path;           // where the content was saved
    std::string downloadsLeft;  // as the server reported it; empty when it did not
  };
  // progress, when given, counts the bytes downloaded. The download is cut
  // at statedBytes, the size the file's record gives.
  Result<Opened> openFile(std::string_view id, const std::string& sha256, int64_t statedBytes,
                          const openpgp::Key& signer, const Time& retired,
                          const std::string& outDir, int64_t maxFileBytes,
                          Progress* progress = nullptr);

  // The commands, each given the arguments after its command word.
  Result<> registerAccount(const Args& args);  // "register"
  Result<> verify(const Args& args);
  Result<> login(const Args& args);
  Result<> whoami(const Args& args);
  Result<> rotateKey(const Args& args);   // "key rotate"
  Result<> refreshKey(const Args& args);  // "key refresh"
  Result<> send(const Args& args);
  Result<> get(const Args& args);
  Result<> inbox(const Args& args);
  Result<> sent(const Args& args);
  Result<> revoke(const Args& args);
  Result<> trust(const Args& args);
  Result<> untrust(const Args& args);
  Result<> listContacts();  // "trust" with no words
};

// Builds the context: configuration folder, GnuPG runner, folder check,
// config.json, then the server (the option, else $MERVANTO_SERVER, else the
// stored server, else the built-in default) and its client. Touches no
// network and writes nothing.
Result<App> newApp(std::string_view serverFlag, std::ostream& out);

// A time for JSON output: RFC 3339 text, or null for the zero time.
Json rfc3339OrNull(const Time& t);

// The canonical base URL of a server address: lower-case scheme, "://",
// lower-case host and port; https, or plain http to a loopback host only.
Result<std::string> normalizeServer(std::string_view address);

}  // namespace mervanto
