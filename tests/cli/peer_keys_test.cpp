// A contact's key history from the server's reply, with keys and signed
// statements made by the real gpg.
#include "cli/peer_keys.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "cli/app.h"
#include "core/text.h"
#include "openpgp/fingerprint.h"
#include "openpgp/statement.h"
#include "support/gpg_home.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

using test::GeneratedKey;

const std::string kEmail = "carol@example.org";
const Time kFirstChange = Time::fromUnix(1'700'000'000);
const Time kSecondChange = Time::fromUnix(1'710'000'000);

class PeerKeysTest : public ::testing::Test {
 protected:
  // Carol's keys in the order she had them: A, then B, now C; X is someone
  // else's key.
  static void SetUpTestSuite() {
    home_ = new test::GpgHome();
    a_ = new GeneratedKey(makeKey("Carol <carol@example.org>"));
    b_ = new GeneratedKey(makeKey("Carol <carol@example.org>"));
    c_ = new GeneratedKey(makeKey("Carol <Carol@Example.org>"));
    x_ = new GeneratedKey(makeKey("Mallory <mallory@example.org>"));
  }
  // gpg makes one key per user ID in a home, so each is made in a home of its
  // own and brought into the shared one to sign with.
  static GeneratedKey makeKey(const std::string& userId) {
    test::GpgHome own;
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

  static test::GpgHome* home_;
  static GeneratedKey *a_, *b_, *c_, *x_;
};

test::GpgHome* PeerKeysTest::home_ = nullptr;
GeneratedKey* PeerKeysTest::a_ = nullptr;
GeneratedKey* PeerKeysTest::b_ = nullptr;
GeneratedKey* PeerKeysTest::c_ = nullptr;
GeneratedKey* PeerKeysTest::x_ = nullptr;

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
  httplib::Server srv;
  std::string target;
  srv.Get(R"(/api/users/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    res.set_content(R"({"Email":"a/b@example.org","fingerprint":"F1","public_key":"K",
      "history":[{"fingerprint":"F0","public_key":"K0",
                  "transition":{"statement":"S","old_signature":"O","new_signature":"N"}}]})",
                    "application/json");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { srv.listen_after_bind(); });
  for (int i = 0; i < 500 && !srv.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  test::TempDir config;
  test::ScopedEnv dir("MERVANTO_CONFIG_DIR", config.path().string());
  std::ostringstream out;
  auto app = newApp("http://127.0.0.1:" + std::to_string(port), out);
  ASSERT_TRUE(app) << app.error().message();
  auto got = app->fetchKey("a/b c@example.org");
  srv.stop();
  serve.join();

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(target, "/api/users/a%2Fb%20c@example.org/key");
  EXPECT_EQ(got->Fingerprint, "F1");
  ASSERT_EQ(got->History.size(), 1u);
  ASSERT_TRUE(got->History[0].Transition);
  EXPECT_EQ(got->History[0].Transition->NewSignature, "N");
}

}  // namespace
}  // namespace mervanto
