#include "cli/trust/peer_keys.h"

#include "core/case_fold.h"
#include "openpgp/detached.h"
#include "openpgp/fingerprint.h"
#include "openpgp/identity.h"
#include "openpgp/read_key.h"
#include "openpgp/statement.h"
#include "openpgp/validity.h"

namespace mervanto {
namespace {

// Whether the change recorded in entry takes the key oldKey (fingerprint
// oldFpr) to the key newKey (fingerprint newFpr), for email. Gives the date of
// the change when it does.
std::optional<Time> verifiedChange(const historyEntry& entry, std::string_view email,
                                   const openpgp::Key& oldKey, const std::string& oldFpr,
                                   const openpgp::Key& newKey, const std::string& newFpr) {
  if (!entry.Transition) return std::nullopt;
  const transition& change = *entry.Transition;
  openpgp::TransitionStatement st = openpgp::parseTransitionStatement(change.Statement);
  if (!st.ok || !equalFold(st.email, email) || st.oldFingerprint != oldFpr ||
      st.newFingerprint != newFpr) {
    return std::nullopt;
  }
  // Both keys must have signed: the old one lets go, the new one takes over.
  if (!openpgp::checkDetached(oldKey, change.Statement, change.OldSignature) ||
      !openpgp::checkDetached(newKey, change.Statement, change.NewSignature)) {
    return std::nullopt;
  }
  return st.date;
}

}  // namespace

std::string peerKeys::currentFingerprint() const { return openpgp::fingerprintOf(current); }

bool peerKeys::isLinked(const std::string& fingerprint) const {
  auto found = linked.find(fingerprint);
  return found != linked.end() && found->second;
}

Result<SigningKey> peerKeys::signingKey(std::string_view fingerprint) const {
  const std::string fpr(fingerprint);
  auto key = keys.find(fpr);
  if (key == keys.end() || !isLinked(fpr)) {
    return fail(
        "this file was signed with a key of {}'s ({}) that can't be linked to the key you have "
        "for them; ask them to send it again",
        email, openpgp::groupFingerprint(fingerprint));
  }
  openpgp::Seconds now{std::chrono::seconds(Time::now().unixSeconds())};
  if (openpgp::revokedAt(key->second.revocations, now)) {
    return fail(
        "this file was signed with a key of {}'s ({}) that has been revoked; don't trust it, and "
        "ask them to send it again",
        email, openpgp::groupFingerprint(fingerprint));
  }
  auto when = retired.find(fpr);
  return SigningKey{&key->second, when == retired.end() ? Time() : when->second};
}

Result<peerKeys> buildPeerKeys(const keyReply& reply, std::string_view email) {
  auto current = openpgp::readPublicKey(reply.PublicKey, reply.Fingerprint);
  if (!current) return fail(current.error());
  if (!openpgp::hasEmail(*current, email)) {
    return fail("the key the server sent for {} has no user ID with that email", email);
  }

  peerKeys peer;
  peer.email = std::string(email);
  std::string newer = openpgp::fingerprintOf(*current);
  peer.keys.emplace(newer, *current);
  peer.linked[newer] = true;
  peer.current = std::move(*current);

  // From the most recent change backwards; the first flaw ends the chain.
  for (auto entry = reply.History.rbegin(); entry != reply.History.rend(); ++entry) {
    // Earlier keys are read without the policy: a key retired for being weak
    // may still have signed files before it was replaced.
    auto old = openpgp::parsePublicKey(entry->PublicKey, entry->Fingerprint);
    if (!old) break;
    std::string oldFpr = openpgp::fingerprintOf(*old);
    const openpgp::Key& oldKey = peer.keys.insert_or_assign(oldFpr, std::move(*old)).first->second;
    auto date = verifiedChange(*entry, email, oldKey, oldFpr, peer.keys.at(newer), newer);
    if (!date) break;
    peer.linked[oldFpr] = true;
    peer.retired[oldFpr] = *date;
    if (peer.changedAt.isZero()) peer.changedAt = *date;
    newer = oldFpr;
  }
  return peer;
}

}  // namespace mervanto
