// A contact's key history from the server's reply, with keys and signed
// statements made by the real gpg.
#include "cli/trust/peer_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "cli/app.h"
#include "core/text.h"
#include "openpgp/fingerprint.h"
#include "key_history_fixture.h"
#include "key_server.h"
#include "openpgp/statement.h"
#include "support/gpg_home.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

using test::GeneratedKey;
using test::kEmail;
using test::kFirstChange;
using test::kSecondChange;

class PeerKeysTest : public test::KeyHistoryTest {};

TEST_F(PeerKeysTest, EmptyHistoryHasOnlyTheCurrentKey) {
  auto peer = buildPeerKeys(reply({}), kEmail);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->email, kEmail);
  EXPECT_EQ(peer->currentFingerprint(), c_->fingerprint);
  EXPECT_EQ(keySet(*peer), std::set<std::string>{c_->fingerprint});
  EXPECT_EQ(linkedSet(*peer), std::set<std::string>{c_->fingerprint});
  EXPECT_TRUE(peer->retired.empty());
  EXPECT_TRUE(peer->changedAt.isZero());
}

TEST_F(PeerKeysTest, SignedChangesLinkEveryEarlierKeyWithItsRetirement) {
  auto peer = buildPeerKeys(reply(goodHistory()), kEmail);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(linkedSet(*peer), (std::set<std::string>{a_->fingerprint, b_->fingerprint,
                                                     c_->fingerprint}));
  EXPECT_EQ(peer->retired.at(b_->fingerprint), kSecondChange);
  EXPECT_EQ(peer->retired.at(a_->fingerprint), kFirstChange);
  EXPECT_EQ(peer->changedAt, kSecondChange);

  auto current = peer->signingKey(c_->fingerprint);
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_TRUE(current->retired.isZero());
  auto oldest = peer->signingKey(a_->fingerprint);
  ASSERT_TRUE(oldest) << oldest.error().message();
  EXPECT_EQ(oldest->retired, kFirstChange);
}

// Each case spoils the most recent change (B to C) or the entry for B in one
// way; the walk must stop there, keeping what it read so far.
TEST_F(PeerKeysTest, AFlawInTheHistoryEndsTheChainThere) {
  const std::string bToC =
      openpgp::transitionStatement(kEmail, b_->fingerprint, c_->fingerprint, kSecondChange);
  std::string lowerOld = bToC;
  lowerOld.replace(lowerOld.find(b_->fingerprint), b_->fingerprint.size(),
                   asciiLower(b_->fingerprint));
  struct Case {
    std::string name;
    historyEntry b;
    bool bKnown;  // B is in keys, though not linked
  } cases[] = {
      {"no statement for B to C", entry(*b_, std::nullopt), true},
      {"new signature by B instead of C", entry(*b_, change(*b_, *c_, kSecondChange, kEmail, b_)),
       true},
      {"old signature by someone else", entry(*b_, statementSignedBy(bToC, *x_, *c_)), true},
      {"statement for another email",
       entry(*b_, change(*b_, *c_, kSecondChange, "dave@example.org")), true},
      {"statement names another new key", entry(*b_, change(*b_, *a_, kSecondChange)), true},
      {"old fingerprint in lower case", entry(*b_, statementSignedBy(lowerOld, *b_, *c_)), true},
      {"statement signatures swapped",
       entry(*b_, [&] {
         transition t = change(*b_, *c_, kSecondChange);
         std::swap(t.OldSignature, t.NewSignature);
         return t;
       }()),
       true},
      {"B's key unreadable",
       {b_->fingerprint, "not a key", change(*b_, *c_, kSecondChange)},
       false},
      {"B's key under another fingerprint",
       {a_->fingerprint, b_->publicKey, change(*b_, *c_, kSecondChange)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = buildPeerKeys(reply({entry(*a_, change(*a_, *b_, kFirstChange)), c.b}), kEmail);
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(linkedSet(*peer), std::set<std::string>{c_->fingerprint});
    std::set<std::string> known = {c_->fingerprint};
    if (c.bKnown) known.insert(b_->fingerprint);
    EXPECT_EQ(keySet(*peer), known);
    EXPECT_TRUE(peer->retired.empty());
    EXPECT_TRUE(peer->changedAt.isZero());
    if (c.bKnown) {
      auto signer = peer->signingKey(b_->fingerprint);
      ASSERT_FALSE(signer);
      EXPECT_EQ(signer.error().message(),
                "this file was signed with a key of carol@example.org's (" +
                    openpgp::groupFingerprint(b_->fingerprint) +
                    ") that can't be linked to the key you have for them; ask them to send it "
                    "again");
    }
  }
}

TEST_F(PeerKeysTest, EmailIsComparedWithoutRegardToCase) {
  std::vector<historyEntry> history = {
      entry(*b_, change(*b_, *c_, kSecondChange, "Carol@EXAMPLE.org"))};
  auto peer = buildPeerKeys(reply(history), kEmail);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_TRUE(peer->linked.count(b_->fingerprint));
}

TEST_F(PeerKeysTest, ProblemsWithTheCurrentKeyAreErrors) {
  keyReply wrongFingerprint = reply({});
  wrongFingerprint.Fingerprint = a_->fingerprint;
  EXPECT_FALSE(buildPeerKeys(wrongFingerprint, kEmail));

  auto otherEmail = buildPeerKeys(reply({}), "dave@example.org");
  ASSERT_FALSE(otherEmail);
  EXPECT_EQ(otherEmail.error().message(),
            "the key the server sent for dave@example.org has no user ID with that email");

  // A current key that breaks the policy is refused with the policy's words.
  const GeneratedKey& weak = test::cachedKey("rsa2048");
  keyReply weakReply{kEmail, weak.fingerprint, weak.publicKey, {}};
  auto refused = buildPeerKeys(weakReply, "rsa2048@example.org");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("policy"), std::string::npos)
      << refused.error().message();
}

TEST_F(PeerKeysTest, EarlierKeyOutsideThePolicyCanStillBeLinked) {
  const GeneratedKey& weak = test::cachedKey("rsa2048");
  home_->importKey(weak.secretKey);
  std::vector<historyEntry> history = {entry(weak, change(weak, *c_, kSecondChange))};
  auto peer = buildPeerKeys(reply(history), kEmail);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_TRUE(peer->linked.count(weak.fingerprint));
  EXPECT_TRUE(peer->signingKey(weak.fingerprint));
}

TEST_F(PeerKeysTest, RevokedEarlierKeyIsNotTrustedForFiles) {
  // A fresh key for the change, revoked afterwards with the certificate gpg
  // keeps for it: the change was signed while the key was good, but files
  // signed by it are no longer believed.
  test::GpgHome own;
  GeneratedKey old = own.generate("Carol <carol@example.org>");
  home_->importKey(old.secretKey);
  transition t = change(old, *c_, kSecondChange);
  std::ifstream in(own.path() / "openpgp-revocs.d" / (old.fingerprint + ".rev"));
  std::stringstream rev;
  rev << in.rdbuf();
  std::string cert = rev.str();
  cert.replace(cert.find(":-----BEGIN"), 1, "");
  own.importKey(cert);
  historyEntry revoked{old.fingerprint, own.exportPublic(old.fingerprint), t};

  // The old key's signature no longer holds once it is revoked, so it is not
  // linked either; its file signatures are refused the same way.
  auto peer = buildPeerKeys(reply({revoked}), kEmail);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_FALSE(peer->linked.count(old.fingerprint));

  // Linked by hand, as a history read before the revocation would be: the
  // revocation itself is what signingKey refuses.
  peerKeys before = *peer;
  before.linked[old.fingerprint] = true;
  auto signer = before.signingKey(old.fingerprint);
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().message(),
            "this file was signed with a key of carol@example.org's (" +
                openpgp::groupFingerprint(old.fingerprint) +
                ") that has been revoked; don't trust it, and ask them to send it again");
}

TEST_F(PeerKeysTest, FetchKeyAsksForTheEmailAsOnePathSegment) {
  test::KeyServer server;
  server.set("a/b c@example.org", reply(goodHistory()));
  test::TempDir config;
  test::ScopedEnv dir("MERVANTO_CONFIG_DIR", config.path().string());
  std::ostringstream out;
  auto app = newApp(server.base(), out);
  ASSERT_TRUE(app) << app.error().message();

  auto got = app->fetchKey("a/b c@example.org");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/api/users/a%2Fb%20c@example.org/key"});
  EXPECT_EQ(got->Fingerprint, c_->fingerprint);
  // The history survives the trip through JSON whole: every key still links.
  auto peer = buildPeerKeys(*got, kEmail);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(linkedSet(*peer).size(), 3u);

  auto missing = app->fetchKey("nobody@example.org");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such user");
}

}  // namespace
}  // namespace mervanto
