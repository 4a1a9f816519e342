// get against an in-process server that can hand out damaged or unreadable
// payloads: the file is refused and nothing of it stays behind, neither in
// the temporary folder nor in the output folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "account_fixture.h"
#include "core/text.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/encrypt.h"
#include "openpgp/read_key.h"

namespace mervanto {
namespace {

using test::AccountTest;

const std::string kId = "AbCdEfGhIjKlMnOpQrStUv";

class GetTest : public AccountTest {
 protected:
  void SetUp() override {
    alice_ = aliceWithAccount();
    writeConfig({server_.base(), "alice@example.org", alice_});
    bob_ = gnupg_.addKey("Bob <bob@example.org>");
    server_.addAccount("bob@example.org", bob_, gnupg_.exportPublic(bob_));
  }

  // A file from Bob to Alice whose record claims the given checksum.
  void offer(const std::string& payload, const std::string& sha256) {
    server_.addFile(kId,
                    Json{{"id", kId},
                         {"sender", "bob@example.org"},
                         {"sender_fingerprint", asciiLower(bob_)},
                         {"recipient", "Alice@Example.org"},
                         {"size_bytes", payload.size()},
                         {"sha256", sha256},
                         {"downloads_left", 1},
                         {"max_downloads", 1},
                         {"expires_at", "2030-01-01T00:00:00Z"}},
                    payload);
  }
  static std::string sha256Of(const std::string& data) {
    auto d = openpgp::crypto::digest(openpgp::HashAlgo::sha256, openpgp::asBytes(data));
    return asciiLower(openpgp::toHex(*d));
  }
  static size_t entries(const std::filesystem::path& dir) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                             std::filesystem::directory_iterator()));
  }

  std::string alice_, bob_;
  test::TempDir tmp_, out_dir_;
  test::ScopedEnv tmpEnv_{"TMPDIR", tmp_.path().string()};
};

TEST_F(GetTest, DamagedOrUnreadablePayloadsLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string payload, sha256;
    std::string error;  // the start of the error
  } cases[] = {
      {"checksum differs", "not what was sent", std::string(64, '0'),
       "the download doesn't match its checksum; it may have been damaged in transit"},
      {"not an encrypted message", "garbage", sha256Of("garbage"), "gpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.payload, c.sha256);
    App app = makeApp();
    auto got = app.get({kId, "--out", out_dir_.path().string()});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    EXPECT_EQ(entries(out_dir_.path()), 0u);
    EXPECT_EQ(entries(tmp_.path()), 0u);
  }
}

TEST_F(GetTest, PayloadSignedBySomeoneElseIsRefusedForWhatItIs) {
  // Sealed for Alice the way send does it, but signed by Carol, not Bob.
  std::string carol = gnupg_.addKey("Carol <carol@example.org>");
  // Much more than one write of gpg's, and nothing it could compress away.
  std::string content(2 << 20, '\0');
  uint32_t state = 1;
  for (char& c : content) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 23);
  std::string signedByCarol =
      gnupg_.mustRun({"--local-user", carol, "--sign", "--output", "-"}, content);
  auto aliceKey = openpgp::readPublicKey(gnupg_.exportPublic(alice_), alice_);
  ASSERT_TRUE(aliceKey) << aliceKey.error().message();
  openpgp::BufferSink sealed;
  auto writer = openpgp::encryptTo(sealed, {&*aliceKey});
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write(openpgp::asBytes(signedByCarol)));
  ASSERT_TRUE((*writer)->close());
  std::string payload(sealed.bytes.begin(), sealed.bytes.end());
  offer(payload, sha256Of(payload));

  App app = makeApp();
  auto got = app.get({kId, "--out", out_dir_.path().string()});
  ASSERT_FALSE(got);
  // The signature check's own words, not a broken pipe's.
  EXPECT_EQ(got.error().message().find("reading side"), std::string::npos)
      << got.error().message();
  EXPECT_EQ(got.error().message().find("gpg"), std::string::npos) << got.error().message();
  EXPECT_EQ(entries(out_dir_.path()), 0u);
  EXPECT_EQ(entries(tmp_.path()), 0u);
}

TEST_F(GetTest, FileForAnotherAccountIsNotDownloaded) {
  offer("x", sha256Of("x"));
  server_.addFile(kId,
                  Json{{"id", kId},
                       {"sender", "bob@example.org"},
                       {"sender_fingerprint", bob_},
                       {"recipient", "carol\x1b[1A@example.org"},
                       {"sha256", sha256Of("x")}},
                  "x");
  App app = makeApp();
  auto got = app.get({kId, "--out", out_dir_.path().string()});
  ASSERT_FALSE(got);
  // Shown as the server gave it, with its control sequence escaped.
  EXPECT_EQ(got.error().message(),
            "this file was sent to carol\\x1b[1A@example.org; only they can download it");
  for (const std::string& path : server_.paths()) {
    EXPECT_FALSE(path.ends_with("/download")) << path;
  }
}

}  // namespace
}  // namespace mervanto
