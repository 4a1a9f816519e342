// Sealing with the real gpg: the payload opens with gpg and its inner
// message verifies with gpg and with our reader, for a file worth
// compressing and one that is not; gpg signs with the key the announcement
// names or the sealing fails; and a file that changes on the way is caught.
#include "cli/transfer/seal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>

#include "openpgp/read_key.h"
#include "openpgp/signed_message.h"
#include "runner_gnupg_home.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

namespace fs = std::filesystem;
using test::GnupgHome;
using test::readFile;
using test::TempDir;
using test::writeFile;

std::string randomBytes(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class Seal : public ::testing::Test {
 protected:
  void SetUp() override {
    fingerprint_ = home_.addKey("Alice <alice@example.org>");
    readOwn();
  }
  void readOwn() {
    auto own = openpgp::readOwnKey(home_.exportPublic(fingerprint_), fingerprint_);
    ASSERT_TRUE(own) << own.error().message();
    own_ = std::move(*own);
  }

  // A gpg that does `action` in the shell first.
  GPG fakeGpg(const std::string& action) {
    fs::path script = work_ / "gpg";
    writeFile(script, "#!/bin/sh\n" + action + "\nexec gpg \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    return GPG{script.string()};
  }

  Result<std::string> seal(const GPG& gpg, const fs::path& file,
                           const openpgp::PublicKey* signer = nullptr) {
    if (!signer) {
      auto chosen = chooseSigningKey(gpg_, own_);
      if (!chosen) return Unexpected(chosen.error());
      signer = *chosen;
    }
    SealKeys keys{{&own_}, signer, openpgp::HashAlgo::sha256};
    openpgp::BufferSink sealed;
    Progress bar(nullptr, "", 0);
    if (auto r = signAndSeal(gpg, file.string(), keys, sealed, bar); !r) {
      return Unexpected(r.error());
    }
    return std::string(openpgp::asText(sealed.bytes));
  }

  // gpg opens the payload; inside is the signed message.
  std::string inner(const std::string& payload) {
    std::string message;
    ProcessInput in = inputFrom(payload);
    auto opened = gpg_.Decrypt(in, outputTo(message));
    EXPECT_TRUE(opened) << opened.error().message();
    return message;
  }

  GnupgHome home_;
  GPG gpg_{"gpg"};
  std::string fingerprint_;
  openpgp::Key own_;
  TempDir work_;
};

TEST_F(Seal, GpgAndOurReaderVerifyWhatIsSealed) {
  std::string text;
  for (int i = 0; text.size() < 300 * 1024; ++i) text += "line " + std::to_string(i) + "\n";
  struct Case {
    std::string name, content;
  } cases[] = {{"notes.txt", text},                       // compressed
               {"photo.jpg", randomBytes((1 << 20) + 77)}};  // not worth it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(work_ / c.name, c.content);
    auto payload = seal(gpg_, work_ / c.name);
    ASSERT_TRUE(payload) << payload.error().message();
    std::string message = inner(*payload);

    auto checked = home_.run({"--status-fd", "2", "--decrypt"}, message);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_TRUE(checked.out == c.content);
    EXPECT_NE(checked.err.find("[GNUPG:] GOODSIG"), std::string::npos) << checked.err;
    EXPECT_NE(checked.err.find("[GNUPG:] PLAINTEXT 62 "), std::string::npos) << checked.err;

    openpgp::MemorySource in(openpgp::asBytes(message));
    openpgp::BufferSink content;
    auto name = openpgp::verifySigned(in, own_, Time(), content, UINT64_MAX);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, c.name);
    EXPECT_TRUE(openpgp::asText(content.bytes) == c.content);
  }
}

TEST_F(Seal, SignsWithTheNewestSigningKeyWhoseSecretIsHere) {
  auto chosen = chooseSigningKey(gpg_, own_);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(*chosen, &own_.primary);

  // A signing subkey is newer than the primary key: gpg would take it.
  home_.mustRun({"--quick-add-key", fingerprint_, "ed25519", "sign", "never"});
  readOwn();
  const openpgp::PublicKey* subkey = &own_.subkeys.back().key;
  chosen = chooseSigningKey(gpg_, own_);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(*chosen, subkey);
  writeFile(work_ / "f", "signed by the subkey");
  ASSERT_TRUE(seal(gpg_, work_ / "f"));

  // Without its secret part here, the primary key signs after all.
  home_.mustRun({"--yes", "--delete-secret-keys", openpgp::toHex(subkey->fingerprint) + "!"});
  chosen = chooseSigningKey(gpg_, own_);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(*chosen, &own_.primary);
  ASSERT_TRUE(seal(gpg_, work_ / "f"));
}

TEST_F(Seal, ASignatureOtherThanAnnouncedIsRefused) {
  home_.mustRun({"--quick-add-key", fingerprint_, "ed25519", "sign", "never"});
  readOwn();
  writeFile(work_ / "f", "data");
  std::string subkeyId = openpgp::toHex(own_.subkeys.back().key.keyId);
  struct Case {
    std::string action, error;
  } cases[] = {
      // Without the "!", gpg picks its newest signing subkey instead.
      {"for a; do shift; set -- \"$@\" \"${a%!}\"; done",
       "gpg signed with key " + subkeyId + ", not with the announced " +
           openpgp::toHex(own_.primary.keyId)},
      {"for a; do shift; [ \"$a\" = SHA256 ] && a=SHA512; set -- \"$@\" \"$a\"; done",
       "gpg's signature is not the one announced: it uses SHA-512, not SHA-256"},
      {"echo 'no signature at all'; exit 0", "could not read gpg's signature: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    auto r = seal(fakeGpg(c.action), work_ / "f", &own_.primary);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

TEST_F(Seal, AFileThatChangesOnTheWayIsRefused) {
  // Dated in the past first, so that any change moves its times.
  std::string content(100000, 'x');
  fs::path file = work_ / "log";
  std::string path = file.string();
  struct Case {
    std::string what, action;
  } cases[] = {
      {"grows", "echo more >> '" + path + "'"},
      {"is written over in place", "printf y | dd of='" + path + "' conv=notrunc 2>/dev/null"},
      {"is replaced by a file of the same size and date",
       "cp -p '" + path + "' '" + path + ".new' && mv '" + path + ".new' '" + path + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(file, content);
    ASSERT_EQ(test::runCommand({"touch", "-d", "2020-01-01 00:00:00", path}).status, 0);
    auto r = seal(fakeGpg(c.action), file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), path + " changed while it was being sent");
  }
}

TEST_F(Seal, AFailedSealingStopsGpg) {
  // gpg that would take an hour; the sink refuses the first bytes once gpg
  // runs. The sealing ends at once, and gpg with it (were gpg not stopped,
  // the sealing would wait for it until the test's time is up).
  fs::path pid = work_ / "gpg.pid";
  GPG slow = fakeGpg("echo $$ > '" + pid.string() + "'; exec sleep 3600");
  struct Refusing : openpgp::ByteSink {
    fs::path pid;
    Result<> write(openpgp::ByteView) override {
      EXPECT_TRUE(test::eventually([&] { return fs::exists(pid) && fs::file_size(pid) > 0; }));
      return fail("the relay stopped taking the file");
    }
  } sink;
  sink.pid = pid;
  writeFile(work_ / "f", "data");
  SealKeys keys{{&own_}, &own_.primary, openpgp::HashAlgo::sha256};
  Progress bar(nullptr, "", 0);
  auto r = signAndSeal(slow, (work_ / "f").string(), keys, sink, bar);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not encrypt: the relay stopped taking the file");
  int gpgPid = std::stoi(readFile(pid));
  EXPECT_NE(::kill(gpgPid, 0), 0) << "gpg still runs";
}

}  // namespace
}  // namespace mervanto
