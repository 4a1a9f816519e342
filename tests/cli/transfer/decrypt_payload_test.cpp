// decryptPayload with real gpg behind a wrapper that notes how many bytes
// gpg was given: what our library seals reaches gpg only as its session key
// request, anything else reaches gpg whole, and no failure shows a key.
#include "cli/transfer/decrypt_payload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "openpgp/encrypt.h"
#include "openpgp/key_reader.h"
#include "runner_gnupg_home.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

namespace fs = std::filesystem;
using test::GnupgHome;
using test::readFile;
using test::TempDir;
using test::writeFile;

class DecryptPayload : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = home_.addKey("Alice <alice@example.org>");
    writeFile(wrapper_, "#!/bin/sh\ntee -a \"$0.fed\" | gpg \"$@\"\n");
    ::chmod(wrapper_.c_str(), 0755);
  }

  std::string sealedByUs(const std::string& content) {
    auto keys = openpgp::readArmoredKeys(home_.exportPublic(alice_));
    if (!keys) throw std::runtime_error(keys.error().message());
    openpgp::BufferSink sealed;
    auto writer = openpgp::encryptTo(sealed, {&keys->front()});
    if (!writer || !(*writer)->write(openpgp::asBytes(content)) || !(*writer)->close())
      throw std::runtime_error("could not seal");
    return std::string(openpgp::asText(sealed.bytes));
  }

  // What gpg made of the payload, and how many bytes gpg was fed.
  struct Outcome {
    Result<> result;
    std::string plaintext;
    std::uintmax_t fed = 0;
  };
  // The reader takes at most `most` bytes of the plaintext.
  Outcome decrypt(const std::string& payload, size_t most = SIZE_MAX) {
    fs::remove(fed());
    openpgp::MemorySource in(openpgp::asBytes(payload));
    Outcome o;
    o.result = decryptPayload(gpg_, in, [&](openpgp::ByteSource& plaintext) {
      uint8_t buf[4096];
      while (o.plaintext.size() < most) {
        auto n =
            plaintext.read(std::span(buf).first(std::min(sizeof buf, most - o.plaintext.size())));
        if (!n || *n == 0) return;
        o.plaintext.append(reinterpret_cast<const char*>(buf), *n);
      }
    });
    o.fed = fs::exists(fed()) ? fs::file_size(fed()) : 0;
    return o;
  }
  fs::path fed() const { return wrapper_.string() + ".fed"; }

  GnupgHome home_;
  TempDir dir_;
  fs::path wrapper_ = dir_ / "gpg";
  GPG gpg_{wrapper_.string()};
  std::string alice_;
};

TEST_F(DecryptPayload, OurPayloadsGiveGpgOnlyTheirHead) {
  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + (i >> 10));
  std::string payload = sealedByUs(content);
  Outcome o = decrypt(payload);
  ASSERT_TRUE(o.result) << o.result.error().message();
  EXPECT_TRUE(o.plaintext == content) << o.plaintext.size() << " bytes";
  EXPECT_LT(o.fed, 1024u);

  // Changed after sealing: the integrity check refuses it at the end, also
  // when the reader stopped long before (a check the damage had upset).
  std::string tampered = payload;
  tampered[tampered.size() / 2] ^= 0x20;
  for (size_t most : {SIZE_MAX, size_t(1000)}) {
    Outcome bad = decrypt(tampered, most);
    ASSERT_FALSE(bad.result);
    EXPECT_EQ(bad.result.error().message(),
              "could not decrypt the file: the encrypted data was changed: its modification "
              "detection code does not match");
  }
}

TEST_F(DecryptPayload, OtherPayloadsGoToGpgWhole) {
  // gpg's own messages: compressed inside, or under a cipher other than AES.
  writeFile(dir_ / "plain", std::string(200000, 'p'));
  struct Case {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {
      {"compressed inside", {}},
      {"Camellia", {"--cipher-algo", "CAMELLIA256", "-z", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--trust-model", "always", "--recipient", alice_,
                                     "--output", (dir_ / "sealed.gpg").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--yes", "--encrypt", (dir_ / "plain").string()});
    home_.mustRun(args);
    std::string payload = readFile(dir_ / "sealed.gpg");
    Outcome o = decrypt(payload);
    ASSERT_TRUE(o.result) << o.result.error().message();
    EXPECT_EQ(o.plaintext, std::string(200000, 'p'));
    EXPECT_GE(o.fed, payload.size());
  }
}

// A reader that has seen enough (a signature check that refused the file)
// stops early: that is no failure of the decryption, on either road, and
// gpg is not left waiting to hand over the rest.
TEST_F(DecryptPayload, AReaderThatStopsEarlyIsNoFailure) {
  std::string content(1 << 20, 'c');
  writeFile(dir_ / "plain", content);
  home_.mustRun({"--trust-model", "always", "--recipient", alice_, "--output",
                 (dir_ / "sealed.gpg").string(), "--yes", "-z", "0", "--encrypt",
                 (dir_ / "plain").string()});
  for (const std::string& payload : {sealedByUs(content), readFile(dir_ / "sealed.gpg")}) {
    Outcome o = decrypt(payload, 1000);
    EXPECT_TRUE(o.result) << o.result.error().message();
    EXPECT_EQ(o.plaintext, content.substr(0, 1000));
  }
}

TEST_F(DecryptPayload, FailuresSayWhyAndNeverShowAKey) {
  // Sealed to a key whose secret part is not here: gpg says so.
  std::string bob = home_.addKey("Bob <bob@example.org>");
  std::string bobPublic = home_.exportPublic(bob);
  home_.mustRun({"--yes", "--delete-secret-keys", bob});
  auto keys = openpgp::readArmoredKeys(bobPublic);
  ASSERT_TRUE(keys);
  openpgp::BufferSink toBob;
  auto writer = openpgp::encryptTo(toBob, {&keys->front()});
  ASSERT_TRUE(writer && (*writer)->write(openpgp::asBytes("x")) && (*writer)->close());
  Outcome notOurs = decrypt(std::string(openpgp::asText(toBob.bytes)));
  ASSERT_FALSE(notOurs.result);
  EXPECT_TRUE(notOurs.result.error().message().ends_with("decryption failed: No secret key"))
      << notOurs.result.error().message();

  // A gpg.conf that shows the session key on every decryption, and gpg's
  // own message damaged near its end: gpg tells the key, then fails on the
  // whole, and its last words must not carry the key along.
  writeFile(home_.path() / "gpg.conf", "show-session-key\n");
  writeFile(dir_ / "plain", std::string(200000, 'p'));
  home_.mustRun({"--trust-model", "always", "--recipient", alice_, "--output",
                 (dir_ / "sealed.gpg").string(), "--yes", "--encrypt", (dir_ / "plain").string()});
  std::string damaged = readFile(dir_ / "sealed.gpg");
  damaged[damaged.size() - 3] ^= 0x01;
  Outcome bad = decrypt(damaged);
  ASSERT_FALSE(bad.result);
  EXPECT_TRUE(bad.result.error().message().starts_with("gpg")) << bad.result.error().message();
  EXPECT_EQ(bad.result.error().message().find("session key"), std::string::npos)
      << bad.result.error().message();
}

}  // namespace
}  // namespace mervanto
