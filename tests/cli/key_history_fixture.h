#pragma once
// Carol's keys for tests of key histories and pins, made by the real gpg once
// per suite: A, then B, now C, and X, someone else's; with the records of
// signed changes between them as the server would send them.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/trust/peer_keys.h"
#include "net/records.h"
#include "openpgp/statement.h"
#include "support/gpg_home.h"

namespace mervanto::test {

inline const std::string kEmail = "carol@example.org";
inline const Time kFirstChange = Time::fromUnix(1'700'000'000);
inline const Time kSecondChange = Time::fromUnix(1'710'000'000);

class KeyHistoryTest : public ::testing::Test {
 protected:
  // Carol's keys in the order she had them: A, then B, now C; X is someone
  // else's key.
  static void SetUpTestSuite() {
    home_ = new GpgHome();
    a_ = new GeneratedKey(makeKey("Carol <carol@example.org>"));
    b_ = new GeneratedKey(makeKey("Carol <carol@example.org>"));
    c_ = new GeneratedKey(makeKey("Carol <Carol@Example.org>"));
    x_ = new GeneratedKey(makeKey("Mallory <mallory@example.org>"));
  }
  // gpg makes one key per user ID in a home, so each is made in a home of its
  // own and brought into the shared one to sign with.
  static GeneratedKey makeKey(const std::string& userId) {
    GpgHome own;
    GeneratedKey key = own.generate(userId);
    home_->importKey(key.secretKey);
    return key;
  }
  static void TearDownTestSuite() {
    for (GeneratedKey* k : {a_, b_, c_, x_}) delete k;
    delete home_;
  }

  // The record of a change from one key to the next, signed by the old key
  // and by newSigner (the new key unless said otherwise).
  static transition change(const GeneratedKey& from, const GeneratedKey& to, const Time& date,
                           const std::string& email = kEmail,
                           const GeneratedKey* newSigner = nullptr) {
    std::string text = openpgp::transitionStatement(email, from.fingerprint, to.fingerprint, date);
    return statementSignedBy(text, from, newSigner ? *newSigner : to);
  }
  static transition statementSignedBy(const std::string& text, const GeneratedKey& oldSigner,
                                      const GeneratedKey& newSigner) {
    return {text, home_->detachSign(oldSigner.fingerprint, text),
            home_->detachSign(newSigner.fingerprint, text)};
  }
  static historyEntry entry(const GeneratedKey& k, std::optional<transition> t) {
    return {k.fingerprint, k.publicKey, std::move(t)};
  }
  static keyReply reply(std::vector<historyEntry> history) {
    return {kEmail, c_->fingerprint, c_->publicKey, std::move(history)};
  }
  // The usual history: A to B, then B to C, both properly signed.
  static std::vector<historyEntry> goodHistory() {
    return {entry(*a_, change(*a_, *b_, kFirstChange)), entry(*b_, change(*b_, *c_, kSecondChange))};
  }

  static std::set<std::string> linkedSet(const peerKeys& p) {
    std::set<std::string> out;
    for (const auto& [fpr, yes] : p.linked) {
      if (yes) out.insert(fpr);
    }
    return out;
  }
  static std::set<std::string> keySet(const peerKeys& p) {
    std::set<std::string> out;
    for (const auto& [fpr, key] : p.keys) out.insert(fpr);
    return out;
  }

  static inline GpgHome* home_ = nullptr;
  static inline GeneratedKey *a_ = nullptr, *b_ = nullptr, *c_ = nullptr, *x_ = nullptr;
};

}  // namespace mervanto::test
