#include "cli/gpg.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/quote.h"
#include "core/text.h"
#include "core/wipe.h"
#include "platform/files.h"
#include "platform/terminal.h"

namespace mervanto {
namespace {

constexpr std::string_view kGpgPrefix = "gpg: ";

// Options that pin down what a signature looks like whatever the user's
// gpg.conf says: "armor" there would make a signed file the recipient can't
// read, and a weak "digest-algo" would make signatures the policy refuses.
// SHA-512 suits every key the policy accepts (Ed448 needs a 512-bit hash).
constexpr std::string_view kStrongDigest[] = {"--digest-algo", "SHA512"};

// Splits at every line feed, keeping empty pieces.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    std::size_t nl = text.find('\n');
    pieces.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return pieces;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    std::size_t colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  return fields;
}

// The fingerprints of secret primary keys in a colon listing. Only the "fpr"
// record right after a "sec" record counts, so subkeys never do.
std::vector<std::string> secretKeyFingerprints(std::string_view listing) {
  std::vector<std::string> found;
  bool afterSecretKey = false;
  for (std::string_view line : splitLines(listing)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields = splitFields(line);
    if (fields[0] == "sec") {
      afterSecretKey = true;
    } else if (fields[0] == "fpr") {
      if (afterSecretKey && fields.size() >= 10) found.push_back(asciiUpper(fields[9]));
      afterSecretKey = false;
    } else if (fields[0] == "ssb") {
      afterSecretKey = false;
    }
  }
  return found;
}

// Whether gpg's status text holds the status line of this keyword, as a
// whole line: "[GNUPG:] KEYWORD", then nothing or a blank and its arguments.
// A keyword found elsewhere (inside a user ID that a status line quotes)
// does not count.
bool hasStatus(std::string_view text, std::string_view keyword) {
  constexpr std::string_view kPrefix = "[GNUPG:] ";
  for (std::string_view line : splitLines(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    if (line.starts_with(keyword) && (line.size() == keyword.size() || line[keyword.size()] == ' '))
      return true;
  }
  return false;
}

// What gpg prints while it tells a session key: one buffer of fixed size,
// never moved (so no copy is left behind in memory given back to the heap)
// and wiped when it goes. What does not fit is dropped.
class SecretText {
 public:
  explicit SecretText(std::size_t capacity) : buf_(capacity) {}
  ~SecretText() { wipeMemory(buf_.data(), buf_.size()); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  ProcessOutput sink() {
    return [this](std::string_view piece) -> Result<> {
      std::size_t n = std::min(piece.size(), buf_.size() - size_);
      std::copy_n(piece.data(), n, buf_.data() + size_);
      size_ += n;
      return {};
    };
  }
  std::string_view text() const { return {buf_.data(), size_}; }

 private:
  std::vector<char> buf_;
  std::size_t size_ = 0;
};

// The fingerprints of the keys in a colon listing of secret keys whose
// secret part is here: the "sec" or "ssb" record's fifteenth field is "+",
// or a card's serial number, and "#" for a key whose secret part is
// elsewhere.
std::vector<std::string> secretPartFingerprints(std::string_view listing) {
  std::vector<std::string> found;
  bool present = false;
  for (std::string_view line : splitLines(listing)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields = splitFields(line);
    if (fields[0] == "sec" || fields[0] == "ssb") {
      present = fields.size() >= 15 && !fields[14].empty() && fields[14] != "#";
    } else if (fields[0] == "fpr") {
      if (present && fields.size() >= 10) found.push_back(asciiUpper(fields[9]));
      present = false;
    }
  }
  return found;
}

Error noSuchSecretKey(std::string_view query) {
  return errorf("no private key in your GnuPG keyring matches {}", quote(query));
}

}  // namespace

ProcessSpec GPG::command(const std::vector<std::string>& args) const {
  ProcessSpec spec{bin, {"--batch", "--yes"}, {}};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // gpg's agent asks for a passphrase on the terminal named by GPG_TTY and
  // fails without it ("Inappropriate ioctl for device"); GnuPG asks every
  // user to export it, and many never do.
  if (!std::getenv("GPG_TTY")) {
    if (auto tty = terminalName()) spec.env.emplace_back("GPG_TTY", *tty);
  }
  return spec;
}

Result<> GPG::run(const ProcessInput* in, const ProcessOutput& out,
                  const std::vector<std::string>& args) const {
  std::string stderrText;
  auto ran = runProcess(command(args), in, out, stderrText);
  if (!ran) return Unexpected(wrap(ran.error(), stderrText));
  return {};
}

Error GPG::wrap(const Error& err, std::string_view stderrText) const {
  if (err.find(ErrorKind::notFound)) {
    return errorf("could not run {}; install GnuPG or set MERVANTO_GPG", quote(bin));
  }
  // With --show-session-key (ours, or in the user's gpg.conf) gpg's log
  // holds the key that opens the file; no line naming one is ever shown.
  std::string kept;
  for (std::string_view line : splitLines(stderrText)) {
    if (line.find("session key") == std::string_view::npos) kept.append(line).push_back('\n');
  }
  std::string_view said = trimSpace(kept);
  if (!said.empty()) return errorf("gpg: {}", lastLines(said, 3));
  return errorf("gpg failed: {}", err);
}

std::string lastLines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> pieces = splitLines(text);
  if (pieces.size() > n)
    pieces.erase(pieces.begin(), pieces.end() - static_cast<std::ptrdiff_t>(n));
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = trimSpace(pieces[i]);
    if (piece.starts_with(kGpgPrefix)) piece.remove_prefix(kGpgPrefix.size());
    if (i > 0) joined += "; ";
    joined += piece;
  }
  return joined;
}

Result<std::string> GPG::ResolveSecretKey(std::string_view query) const {
  std::string listing;
  auto ran =
      run(nullptr, outputTo(listing),
          {"--with-colons", "--fixed-list-mode", "--list-secret-keys", "--", std::string(query)});
  // Whatever went wrong (gpg missing included), the user's question was
  // which key they meant; the listing's own failure adds nothing to that.
  if (!ran) return Unexpected(noSuchSecretKey(query));
  std::vector<std::string> matches = secretKeyFingerprints(listing);
  if (matches.empty()) return Unexpected(noSuchSecretKey(query));
  if (matches.size() > 1) {
    return fail("{} private keys match {}; pass the full fingerprint instead", matches.size(),
                quote(query));
  }
  return matches.front();
}

Result<std::string> GPG::ExportPublic(std::string_view key) const {
  std::string exported;
  auto ran = run(nullptr, outputTo(exported),
                 {"--armor", "--export-options", "export-minimal", "--export", std::string(key)});
  if (!ran) return Unexpected(ran.error());
  if (exported.empty()) return fail("gpg exported nothing for {}", key);
  return exported;
}

Result<std::string> GPG::DetachSign(std::string_view key, std::string_view data) const {
  std::string signature;
  ProcessInput in = inputFrom(data);
  auto ran = run(&in, outputTo(signature),
                 {"--armor", std::string(kStrongDigest[0]), std::string(kStrongDigest[1]),
                  "--local-user", std::string(key), "--detach-sign"});
  if (!ran) return Unexpected(ran.error());
  return signature;
}

Result<std::vector<std::string>> GPG::SecretParts(std::string_view key) const {
  std::string listing;
  auto ran = run(nullptr, outputTo(listing),
                 {"--with-colons", "--fixed-list-mode", "--list-secret-keys", "--", std::string(key)});
  if (!ran) return Unexpected(ran.error());
  return secretPartFingerprints(listing);
}

Result<std::string> GPG::SignFileDetached(std::string_view signingKey, const std::string& path,
                                          openpgp::HashAlgo digest, ProcessStop* stop) const {
  const char* digestName = digest == openpgp::HashAlgo::sha512   ? "SHA512"
                           : digest == openpgp::HashAlgo::sha384 ? "SHA384"
                                                                 : "SHA256";
  // Binary whatever gpg.conf says: "textmode" there would make a signature
  // over the text with CRLF line ends, which the file sent does not have.
  // The "!" makes gpg take this very key, not the newest signing subkey it
  // would otherwise choose.
  ProcessSpec spec = command({"--no-armor", "--no-textmode", "--digest-algo", digestName,
                              "--local-user", std::string(signingKey) + "!", "--detach-sign",
                              "--output", "-", "--", path});
  spec.stop = stop;
  std::string signature, stderrText;
  auto ran = runProcess(spec, nullptr, outputTo(signature), stderrText);
  if (!ran) return Unexpected(wrap(ran.error(), stderrText));
  return signature;
}

Result<> GPG::Decrypt(const ProcessInput& in, const ProcessOutput& out) const {
  // The status file is removed by its owner on every way out.
  auto status = TempFile::create(tempDir(), "mervanto-status-*");
  if (!status) return Unexpected(status.error());
  if (auto closed = status->close(); !closed) return closed;

  if (auto ran = run(&in, out, {"--status-file", status->path(), "--decrypt"}); !ran) {
    return ran;
  }
  auto text = readWholeFile(status->path());
  if (!text) return Unexpected(text.error());
  // gpg can end with status 0 after writing plaintext that failed its
  // integrity check; only its status lines settle whether the result counts.
  std::string_view lines = text->has_value() ? std::string_view(**text) : std::string_view();
  if (!hasStatus(lines, "DECRYPTION_OKAY") || hasStatus(lines, "DECRYPTION_FAILED")) {
    return fail("gpg could not decrypt the file");
  }
  return {};
}

Result<openpgp::SessionKey> GPG::DecryptSessionKey(openpgp::ByteView request) const {
  constexpr std::string_view kStatus = "[GNUPG:] SESSION_KEY ";
  // Both of gpg's streams tell the key: they are kept only in buffers that
  // are wiped (the run's own buffers are too).
  constexpr std::size_t kTextCapacity = 64 * 1024;
  SecretText status(kTextCapacity), stderrText(kTextCapacity);
  ProcessInput in = inputFrom(openpgp::asText(request));
  // gpg tells the key, then fails on the cut-off encrypted packet: its
  // status lines, not how it ends, say whether it found the key.
  auto ran = runProcess(command({"--status-fd", "1", "--show-session-key", "--decrypt"}), &in,
                        status.sink(), stderrText.sink());
  std::optional<openpgp::SessionKey> found;
  for (std::string_view line : splitLines(status.text())) {
    if (!line.starts_with(kStatus)) continue;
    line.remove_prefix(kStatus.size());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto algo = headerInteger(line.substr(0, colon));
    auto key = openpgp::fromHex(line.substr(colon + 1));
    if (algo && *algo > 0 && *algo < 256 && key) {
      if (found) openpgp::wipe(found->key);
      found = openpgp::SessionKey{static_cast<openpgp::SymAlgo>(*algo), std::move(*key)};
    } else if (key) {
      openpgp::wipe(*key);
    }
  }
  if (found) return std::move(*found);
  return Unexpected(ran ? Error("gpg could not decrypt the file")
                        : wrap(ran.error(), stderrText.text()));
}

}  // namespace mervanto
