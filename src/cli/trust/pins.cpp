/*
 * Decides whether the key the server gives for a contact may be used, by holding it against the
 * pins kept in the store. pinnedPeer fetches and checks the reply, then tries the user's own key,
 * a fingerprint given by hand, the saved pin and last a signed key change, and stops at the first
 * that settles the matter. A pin is changed by putting it in the loaded map and saving that whole
 * map, so the map passed along has to be the one loadKnown returned. confirmPreviousKey stands
 * apart: it touches no pin and only asks about a file signed with a replaced key.
 */
#include "cli/trust/pins.h"

#include <istream>

#include "cli/app.h"
#include "cli/email.h"
#include "cli/format.h"
#include "core/case_fold.h"
#include "core/text.h"
#include "openpgp/fingerprint.h"

namespace mervanto {
namespace {

// These three are saved in a pin to tell how it came about, so a changed spelling would differ
// from the entries already on disk.
constexpr std::string_view kFirstUse = "first use";
constexpr std::string_view kFlag = "flag";
constexpr std::string_view kTransition = "transition";

// One line from the user (up to a line feed or the end of input): only "y"
// and "yes", in any case and with spaces around, mean yes.
bool readYes(std::istream& in) {
  std::string line;
  // With nothing left to read, line stays empty and the answer is no.
  std::getline(in, line);
  std::string answer = asciiLower(trimSpace(line));
  return answer == "y" || answer == "yes";
}

// Which of two file entries for one contact is kept: a verified one, then one
// whose file key is already canonical, then the smaller file key.
int rank(const std::string& fileKey, const PinnedKey& pin) {
  // Scores run from 0 to 3, and Verified outweighs the spelling: a verified entry under an odd
  // file key (2) beats an unverified one under the canonical key (1).
  return (pin.Verified ? 2 : 0) + (fileKey == canonicalEmail(fileKey) ? 1 : 0);
}

}  // namespace

// The fingerprint shown is the one the user gave, not the one of the server's key.
Error keyMismatchError(std::string_view email, std::string_view fingerprint) {
  return Error(fmt::format(
      "the key the server has for {} does not match the fingerprint you were given ({}).\n"
      "Don't send. Check the fingerprint with them again; if it's right, the server may be "
      "handing out the wrong key",
      email, openpgp::groupFingerprint(fingerprint)));
}

// Gives at most one pin for a contact, under the canonical email that lookups use. The file itself
// isn't rewritten here; merged entries reach the disk with the next savePin.
Result<KnownKeys> App::loadKnown() {
  KnownKeys file;
  if (auto r = store.load(kKnownKeysFile, file); !r) return fail(r.error());
  // Entries written by hand or by older versions may differ only in case or
  // spaces; one wins, whatever order they come in.
  KnownKeys known;
  std::map<std::string, std::string> winnerKey;  // canonical email → file key kept
  for (const auto& [fileKey, pin] : file) {
    std::string email = canonicalEmail(fileKey);
    auto held = winnerKey.find(email);
    if (held != winnerKey.end()) {
      int mine = rank(fileKey, pin), theirs = rank(held->second, known[email]);
      // On equal ranks the smaller file key stays, so the outcome doesn't hang on the order of the
      // loop. Here known[email] already exists, because both maps are filled together below.
      if (mine < theirs || (mine == theirs && fileKey > held->second)) continue;
    }
    winnerKey[email] = fileKey;
    known[email] = pin;
  }
  return known;
}

// The caller's map is changed before the save, so it holds the new pin even when the save fails.
// email must be canonical, or pinnedPeer won't find the entry.
Result<> App::savePin(KnownKeys& known, const std::string& email, const PinnedKey& pin) {
  known[email] = pin;
  return store.save(kKnownKeysFile, known);
}

Result<> App::saveVerified(KnownKeys& known, const std::string& email,
                           const std::string& fingerprint, std::string_view via) {
  return savePin(known, email, PinnedKey{fingerprint, true, Time::now().utc(), std::string(via)});
}

// Success means the peer's current key was accepted for this contact; every refusal comes back as
// an error. acceptKeyChange matters only where the key differs from the pin and a signed change
// explains it.
Result<peerKeys> App::pinnedPeer(std::string_view emailGiven, std::string_view fingerprintFlag,
                                 bool acceptKeyChange) {
  std::string email = canonicalEmail(emailGiven);
  auto reply = fetchKey(email);
  if (!reply) return fail(reply.error());
  auto peer = buildPeerKeys(*reply, email);
  if (!peer) return fail(peer.error());
  // Worked out from the key that was read, so the comparisons below are about the key itself.
  std::string current = peer->currentFingerprint();

  // The user's own key is known without asking anyone: it is this computer's.
  if (equalFold(email, cfg.Email)) {
    // The user's own address is settled here either way, and no pin is read or written for it.
    if (current != cfg.Fingerprint) {
      return fail("the server's key for your own address ({}) isn't the key this computer uses ({})",
                  openpgp::groupFingerprint(current), openpgp::groupFingerprint(cfg.Fingerprint));
    }
    return peer;
  }

  auto known = loadKnown();
  if (!known) return fail(known.error());

  // A fingerprint from another channel settles it, whatever was pinned.
  if (!fingerprintFlag.empty()) {
    auto given = openpgp::normalizeFingerprint(fingerprintFlag);
    if (!given) return fail(given.error());
    // Compared before anything is saved, so a fingerprint that doesn't match leaves the old pin as
    // it was.
    if (*given != current) return Unexpected(keyMismatchError(email, *given));
    if (auto saved = saveVerified(*known, email, current, kFlag); !saved) return fail(saved.error());
    return peer;
  }

  auto pin = known->find(email);
  if (pin == known->end()) {
    printf(
        "First time with {}. Using the key Mervanto has for them:\n  {}\nIt's saved on this "
        "computer, and you'll be warned if it changes. To be sure it's theirs, compare it with\n"
        "what they see in `mervanto whoami`, then run: mervanto trust {} <fingerprint>\n\n",
        email, openpgp::groupFingerprint(current), email);
    // Verified is false because only the server vouches for this key so far; followKeyChange
    // carries that value over to a later key.
    PinnedKey firstUse{current, false, Time::now().utc(), std::string(kFirstUse)};
    if (auto saved = savePin(*known, email, firstUse); !saved) return fail(saved.error());
    return peer;
  }
  // An unchanged key isn't saved again, so the pin keeps its date and origin.
  if (pin->second.Fingerprint == current) return peer;

  // With pinned key A and changes A to B to C, A is linked only if both changes verify. If B to C
  // fails, the chain ends there and A is treated as unexplained.
  if (peer->isLinked(pin->second.Fingerprint)) {
    // A copy, because followKeyChange overwrites this same map entry.
    PinnedKey was = pin->second;
    if (auto followed = followKeyChange(*known, *peer, acceptKeyChange, was); !followed) {
      return fail(followed.error());
    }
    return peer;
  }
  return fail(
      "{}'s key on the server isn't the key you have for them, and no change signed by that key "
      "explains it.\n  yours:  {}\n  server: {}\nDon't send anything until you've asked them, "
      "through a channel you trust, for their current fingerprint. If they really changed keys, "
      "run:\n  mervanto trust {} <the fingerprint they give you>",
      email, openpgp::groupFingerprint(pin->second.Fingerprint),
      openpgp::groupFingerprint(current), email);
}

// Needs a pin whose key is linked to the current one; then there is at least one verified change
// and peer.changedAt is set. The pin is replaced only after the flag or a yes at the prompt, so a
// refusal brings the same question next time.
Result<> App::followKeyChange(KnownKeys& known, const peerKeys& peer, bool acceptKeyChange,
                              const PinnedKey& pin) {
  std::string current = peer.currentFingerprint();
  std::string notice = fmt::format(
      "{} switched keys on {}. The change is signed by the key you have for them.\n  old: {}\n"
      "  new: {}\nIf you weren't expecting this, check with them before accepting: someone who "
      "stole their old key could make the same change.\n",
      peer.email, formatDateTime(peer.changedAt), openpgp::groupFingerprint(pin.Fingerprint),
      openpgp::groupFingerprint(current));
  if (acceptKeyChange) {
    // The notice is printed even when the flag has already answered, so both fingerprints are
    // still shown.
    printf("{}Accepted with --accept-key-change.\n", notice);
  } else if (!interactive()) {
    return fail(
        "{}Run again with --accept-key-change to accept it, or confirm their new fingerprint and "
        "run:\n  mervanto trust {} <fingerprint>",
        notice, peer.email);
  } else {
    *prompts << notice << "Accept the new key? [y/N] " << std::flush;
    if (!readYes(*in)) return fail("not accepted; nothing was sent or downloaded");
  }
  // Verified stays what it was: a signed change from a key the user checked
  // is as good as a check of the new one, and no better.
  return savePin(known, peer.email,
                 PinnedKey{current, pin.Verified, Time::now().utc(), std::string(kTransition)});
}

// An empty success means the file may be opened. Nothing is saved, so the consent holds for this
// one call.
Result<> App::confirmPreviousKey(std::string_view email, std::string_view fingerprint,
                                 const Time& retired, bool allowPreviousKey) {
  std::string notice = fmt::format(
      "This file is signed with {}'s previous key, which they replaced on {}.\n  previous key: {}\n"
      "A signature's date is set by whoever signs, so it can't prove the file was signed before "
      "the change.\nOnly open it if you expected a file from them from before they changed keys. "
      "Otherwise ask them to send it again.\n",
      email, formatDate(retired), openpgp::groupFingerprint(fingerprint));
  if (allowPreviousKey) {
    printf("{}Opening it because of --allow-previous-key.\n", notice);
    return {};
  }
  if (interactive()) {
    *prompts << notice << "Open it anyway? [y/N] " << std::flush;
    if (readYes(*in)) return {};
    return fail("not opened; nothing was downloaded");
  }
  // Nobody can be asked here, so the notice travels inside the error instead of before a prompt.
  return fail("{}Run again with --allow-previous-key to open it anyway", notice);
}

}  // namespace mervanto
