// The contact commands: pin a contact's key as verified with the fingerprint
// they gave you, list the contacts, and forget one.
#include "cli/app.h"
#include "cli/email.h"
#include "cli/format.h"
#include "cli/run.h"
#include "core/case_fold.h"
#include "core/flags.h"
#include "core/tabwriter.h"
#include "openpgp/fingerprint.h"

namespace mervanto {
namespace {

// "verified", "not verified (first use, Mar 5, 2024)", ...
std::string contactStatus(const PinnedKey& pin) {
  std::string base = pin.Verified ? "verified" : "not verified";
  if (!pin.Via.empty() && !pin.PinnedAt.isZero()) {
    return fmt::format("{} ({}, {})", base, pin.Via, formatDate(pin.PinnedAt));
  }
  // Entries in the older form of the file carry neither.
  return pin.Verified ? base : "not verified (first use)";
}

}  // namespace

Result<> App::trust(const Args& args) {
  FlagSet flags("trust");
  auto words = parseArgs(flags, args);
  if (!words) return Unexpected(words.error());
  if (words->empty()) return listContacts();
  if (words->size() == 1) {
    return Unexpected(Error::usage(
        "trust needs an email and the fingerprint they gave you: mervanto trust EMAIL FINGERPRINT"));
  }
  std::string email = canonicalEmail(words->front());
  // A fingerprint typed in groups without quotes arrives as several words.
  std::string typed;
  for (size_t i = 1; i < words->size(); ++i) typed += (*words)[i];
  auto fingerprint = openpgp::normalizeFingerprint(typed);
  if (!fingerprint) return Unexpected(fingerprint.error());

  auto known = loadKnown();
  if (!known) return Unexpected(known.error());
  if (auto saved = saveVerified(*known, email, *fingerprint, "trust"); !saved) return saved;
  printf("Trusted {}\n  {}\n", email, openpgp::groupFingerprint(*fingerprint));

  // The pin stands whatever the server says; this only warns early about a
  // server that would make the next send fail.
  if (!requireAccount() || !signIn()) return {};
  auto reply = fetchKey(email);
  if (!reply) {
    printf("Couldn't check it against the server: {}\n", reply.error().message());
  } else if (equalFold(reply->Fingerprint, *fingerprint)) {
    printf("The server has the same key. You can send to them now.\n");
  } else {
    printf(
        "Warning: the server has a different key for {}. Sending to them will be refused until "
        "this is sorted out.\n",
        email);
  }
  return {};
}

Result<> App::untrust(const Args& args) {
  FlagSet flags("untrust");
  auto words = parseArgs(flags, args);
  if (!words) return Unexpected(words.error());
  if (auto one = requireArgs(*words, "an email: mervanto untrust EMAIL"); !one) return one;
  std::string email = canonicalEmail(words->front());
  auto known = loadKnown();
  if (!known) return Unexpected(known.error());
  if (known->erase(email) == 0) return fail("{} isn't in your contacts", email);
  if (auto saved = store.save(kKnownKeysFile, *known); !saved) return saved;
  printf("Removed {}. Next time, their key is picked up from Mervanto again as a first use.\n",
         email);
  return {};
}

Result<> App::listContacts() {
  auto known = loadKnown();
  if (!known) return Unexpected(known.error());
  if (data) {
    Json contacts = Json::array();
    for (const auto& [email, pin] : *known) {
      contacts.push_back({{"email", email},
                          {"fingerprint", pin.Fingerprint},
                          {"verified", pin.Verified},
                          {"via", pin.Via.empty() ? Json(nullptr) : Json(pin.Via)},
                          {"pinned_at", rfc3339OrNull(pin.PinnedAt)}});
    }
    printJson(contacts);
    return {};
  }
  if (known->empty()) {
    printf("No contacts yet. Add one with: mervanto trust EMAIL FINGERPRINT\n");
    return {};
  }
  // KnownKeys is ordered by email in byte order already.
  TabWriter table(out);
  table.write("EMAIL\tFINGERPRINT\tSTATUS\n");
  for (const auto& [email, pin] : *known) {
    table.print("{}\t{}\t{}\n", email, openpgp::groupFingerprint(pin.Fingerprint),
                contactStatus(pin));
  }
  table.flush();
  if (!out) return fail("could not write the contact list");
  return {};
}

}  // namespace mervanto
