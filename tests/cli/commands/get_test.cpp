// get against an in-process server that can hand out damaged or unreadable
// payloads: the file is refused and nothing of it stays behind, neither in
// the temporary folder nor in the output folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "account_fixture.h"
#include "cli/format.h"
#include "core/text.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/compress.h"
#include "openpgp/encrypt.h"
#include "openpgp/read_key.h"
#include "platform/files.h"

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

  // A file from Bob to Alice whose record claims the given checksum (and
  // size, unless the payload's own).
  void offer(const std::string& payload, const std::string& sha256, int64_t sizeBytes = -1) {
    server_.addFile(kId,
                    Json{{"id", kId},
                         {"sender", "bob@example.org"},
                         {"sender_fingerprint", asciiLower(bob_)},
                         {"recipient", "Alice@Example.org"},
                         {"size_bytes", sizeBytes >= 0 ? sizeBytes : int64_t(payload.size())},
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
  // A signed message encrypted to Alice, as send seals it.
  std::string sealForAlice(const std::string& signedMessage) {
    return sealFor(alice_, signedMessage);
  }
  std::string sealFor(const std::string& fingerprint, const std::string& signedMessage) {
    auto aliceKey = openpgp::readPublicKey(gnupg_.exportPublic(fingerprint), fingerprint);
    if (!aliceKey) throw std::runtime_error(aliceKey.error().message());
    openpgp::BufferSink sealed;
    auto writer = openpgp::encryptTo(sealed, {&*aliceKey});
    if (!writer || !(*writer)->write(openpgp::asBytes(signedMessage)) || !(*writer)->close())
      throw std::runtime_error("could not seal");
    return std::string(sealed.bytes.begin(), sealed.bytes.end());
  }
  static size_t entries(const std::filesystem::path& dir) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                             std::filesystem::directory_iterator()));
  }

  std::string bulkyPayload(size_t bytes);
  // Whether the client asked for the payload (and so spent a download).
  bool downloadAsked() const;

  std::string alice_, bob_;
  test::TempDir tmp_, out_dir_;
  test::ScopedEnv tmpEnv_{"TMPDIR", tmp_.path().string()};
};

TEST_F(GetTest, DamagedOrUnreadablePayloadsLeaveNothingBehind) {
  // A whole, validly signed payload of several MiB: gpg and the signature
  // check both finish before the download's checksum settles the matter.
  std::string content(4 << 20, 'c');
  std::string whole = sealForAlice(gnupg_.mustRun({"--local-user", bob_, "--sign"}, content));
  // Changed after sealing, with the checksum of the changed bytes: only the
  // integrity check at the very end of the download can tell.
  std::string changed = whole;
  changed[changed.size() / 2] ^= 0x01;
  struct Case {
    std::string name;
    std::string payload, sha256;
    std::string error;  // the start of the error
  } cases[] = {
      {"checksum differs", "not what was sent", std::string(64, '0'),
       "the download doesn't match its checksum; it may have been damaged in transit"},
      {"not an encrypted message", "garbage", sha256Of("garbage"), "gpg"},
      {"changed after sealing", changed, sha256Of(changed),
       "could not decrypt the file: the encrypted data was changed"},
      {"valid, with another checksum", whole, sha256Of(whole + "x"),
       "the download doesn't match its checksum; it may have been damaged in transit"},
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
  std::string payload = sealForAlice(signedByCarol);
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

TEST_F(GetTest, PayloadThatInflatesPastTheServerLimitIsNotSaved) {
  // 300 MB of zeros, validly signed by Bob and sealed for Alice: under a
  // kilobyte on the wire, six times the server's limit once inflated.
  server_.maxFileBytes = 50 << 20;
  std::filesystem::path zeros = tmp_.path() / "zeros";
  {
    std::ofstream out(zeros, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 300'000'000 / (1 << 20) + 1; ++i) out.write(block.data(), block.size());
  }
  std::string bomb = gnupg_.mustRun(
      {"--local-user", bob_, "--compress-algo", "bzip2", "--sign", "--output", "-", zeros.string()});
  std::filesystem::remove(zeros);
  std::string payload = sealForAlice(bomb);
  offer(payload, sha256Of(payload));

  App app = makeApp();
  auto got = app.get({kId, "--out", out_dir_.path().string()});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "the file in this payload is larger than the server's 50 MB limit; it was not saved");
  EXPECT_EQ(entries(out_dir_.path()), 0u);
  EXPECT_EQ(entries(tmp_.path()), 0u);
}

// A signed message in a compressed data packet made by this library, as
// send makes it around what gpg signed with -z 0.
std::string compressedHere(const std::string& signedMessage) {
  openpgp::BufferSink out;
  auto sink = openpgp::compressTo(out);
  // Written in uneven pieces, as gpg's output comes.
  for (size_t at = 0; sink && at < signedMessage.size(); at += 7777) {
    if (!(*sink)->write(openpgp::asBytes(std::string_view(signedMessage).substr(at, 7777)))) {
      throw std::runtime_error("could not compress");
    }
  }
  if (!sink || !(*sink)->close()) throw std::runtime_error("could not compress");
  return std::string(out.bytes.begin(), out.bytes.end());
}

TEST_F(GetTest, OpensWhateverCompressionTheSenderChose) {
  // Stored (what send makes of packed data), compressed here around gpg's
  // stored message (what it makes of the rest), gpg's fast ZIP (earlier
  // clients), and what gpg does by itself, as the first clients sent.
  std::string content;
  for (int i = 0; content.size() < (1 << 20); ++i) content += "row " + std::to_string(i) + "\n";
  struct Choice {
    std::string name;
    std::vector<std::string> gpgArgs;
    bool compressHere = false;
  } choices[] = {{"-z 0", {"-z", "0"}},
                 {"-z 0, compressed here", {"-z", "0"}, true},
                 {"-z 1", {"--compress-algo", "ZIP", "-z", "1"}},
                 {"gpg's default", {}},
                 {"bzip2", {"--compress-algo", "bzip2"}}};
  for (const Choice& choice : choices) {
    SCOPED_TRACE(choice.name);
    std::vector<std::string> args = {"--local-user", bob_, "--set-filename", "rows.txt"};
    args.insert(args.end(), choice.gpgArgs.begin(), choice.gpgArgs.end());
    args.push_back("--sign");
    std::string signedMessage = gnupg_.mustRun(args, content);
    if (choice.compressHere) {
      signedMessage = compressedHere(signedMessage);
      EXPECT_LT(signedMessage.size(), content.size() / 3);
    }
    std::string payload = sealForAlice(signedMessage);
    offer(payload, sha256Of(payload));
    App app = makeApp();
    auto got = app.get({kId, "--out", out_dir_.path().string()});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(test::readFile(out_dir_.path() / "rows.txt"), content);
    std::filesystem::remove(out_dir_.path() / "rows.txt");
    // And by hand: gpg takes off the encryption, then checks and unpacks.
    std::string unsealed = gnupg_.mustRun({"--decrypt"}, payload);
    EXPECT_EQ(gnupg_.mustRun({"--decrypt"}, unsealed), content);
  }
}

TEST_F(GetTest, APassphrasePromptDoesNotStallTheDownload) {
  // Alice's key wants a passphrase and she takes two seconds to type it.
  // The download runs on meanwhile (into the spool's file, once the wait
  // outlasts its patience), and the file opens once she has typed it.
  std::string slow = gnupg_.addProtectedKey("Alice A. <alice@example.org>", "typed slowly");
  gnupg_.mustRun(
      {"--passphrase", "typed slowly", "--quick-add-key", slow, "cv25519", "encr", "never"});
  std::filesystem::path pinentry = tmp_.path() / "pinentry";
  std::filesystem::path asked = tmp_.path() / "asked";
  test::writeFile(pinentry, "#!/bin/sh\necho OK\nwhile read -r cmd rest; do case $cmd in\n"
                            "  GETPIN) echo . >> '" + asked.string() +
                                "'; sleep 2; echo 'D typed slowly'; echo OK;;\n"
                                "  BYE) echo OK; exit 0;;\n"
                                "  *) echo OK;;\n"
                                "esac; done\n");
  std::filesystem::permissions(pinentry, std::filesystem::perms::owner_all);
  gnupg_.setAgentOptions("pinentry-program " + pinentry.string() + "\n");
  server_.addAccount("alice@example.org", slow, gnupg_.exportPublic(slow));
  writeConfig({server_.base(), "alice@example.org", slow});

  std::string content(8 << 20, 'q');
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = char('a' + i / 4096 % 26);
  std::string signedMessage =
      gnupg_.mustRun({"--local-user", bob_, "--set-filename", "slow.txt", "--sign"}, content);
  std::string payload = sealFor(slow, signedMessage);
  offer(payload, sha256Of(payload));
  App app = makeApp();
  auto got = app.get({kId, "--out", out_dir_.path().string()});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(test::readFile(out_dir_.path() / "slow.txt") == content);
  EXPECT_FALSE(test::readFile(asked).empty());
  // The pinentry's files are all that is left in the temporary folder.
  std::filesystem::remove(pinentry);
  std::filesystem::remove(asked);
  EXPECT_EQ(entries(tmp_.path()), 0u);
}

TEST_F(GetTest, TheServersCountOfDownloadsLeftIsShownOnlyWhenItMakesSense) {
  std::string content = "counted\n";
  std::string payload =
      sealForAlice(gnupg_.mustRun({"--local-user", bob_, "--set-filename", "c.txt", "--sign"},
                                  content));
  struct Case {
    std::optional<std::string> header;
    std::string want;  // what the output says of it; empty: nothing
  } cases[] = {
      {"2", "2 downloads left before "},
      {"0", "That was the last download. The server has deleted its copy.\n"},
      {"-1", ""},
      {"lots", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("no header"));
    server_.downloadsLeftHeader = c.header;
    offer(payload, sha256Of(payload));
    out_.str("");
    App app = makeApp();
    auto got = app.get({kId, "--out", out_dir_.path().string()});
    ASSERT_TRUE(got) << got.error().message();
    std::string out = out_.str();
    std::string tail = out.substr(out.find("Signed by"));
    if (c.want.empty()) {
      EXPECT_EQ(tail.find("download"), std::string::npos) << out;
    } else {
      EXPECT_NE(tail.find(c.want), std::string::npos) << out;
    }
    std::filesystem::remove(out_dir_.path() / "c.txt");
  }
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

// A payload of `bytes` of content that gzip cannot shrink, from Bob, named n.bin.
std::string GetTest::bulkyPayload(size_t bytes) {
  std::string content(bytes, '\0');
  uint32_t state = 7;
  for (char& c : content) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 23);
  return sealForAlice(
      gnupg_.mustRun({"--local-user", bob_, "--set-filename", "n.bin", "--sign"}, content));
}

bool GetTest::downloadAsked() const {
  for (const std::string& path : server_.paths()) {
    if (path.ends_with("/download")) return true;
  }
  return false;
}

TEST_F(GetTest, ADownloadThatStopsMovingEndsAndLeavesNothing) {
  std::string payload = bulkyPayload(1 << 20);
  offer(payload, sha256Of(payload));
  server_.stallAfterBytes = 300'000;
  App app = makeApp();
  app.client->http().limits.stall = std::chrono::milliseconds(300);
  auto got = app.get({kId, "--out", out_dir_.path().string()});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download was cut off: no data moved for 0.3 s");
  EXPECT_EQ(entries(out_dir_.path()), 0u);
  EXPECT_EQ(entries(tmp_.path()), 0u);
}

TEST_F(GetTest, AFolderTooSmallForTheFileRefusesItBeforeTheDownload) {
  std::string payload = bulkyPayload(1000);
  offer(payload, sha256Of(payload), int64_t{1} << 50);
  App app = makeApp();
  auto got = app.get({kId, "--out", out_dir_.path().string()});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with(out_dir_.path().string() + " has "))
      << got.error().message();
  EXPECT_TRUE(got.error().message().ends_with(
      " free, too little for this " + humanBytes(int64_t{1} << 50) +
      " file; make room or choose another folder with --out"))
      << got.error().message();
  EXPECT_FALSE(downloadAsked());  // the download is not spent
}

TEST_F(GetTest, AFailedWriteInTheFolderCutsTheDownloadShort) {
  // The output folder fills up at its first write; the download (far more
  // than the connection's buffers hold) must not run on to its end, so
  // that a relay gives the download back.
  std::string payload = bulkyPayload(48 << 20);
  offer(payload, sha256Of(payload));
  FileCalls saved = fileCalls();
  fileCalls().write = [](intptr_t fd, const char* data, size_t size) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[4096];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, size_t(n)).ends_with(".partial")) return ENOSPC;
    return ::write(int(fd), data, size) == ssize_t(size) ? 0 : EIO;
  };
  App app = makeApp();
  auto got = app.get({kId, "--out", out_dir_.path().string()});
  fileCalls() = saved;
  ASSERT_FALSE(got);
  std::string out = out_dir_.path().string();
  EXPECT_TRUE(got.error().message().starts_with("could not write the file into " + out +
                                                ": write " + out + "/.mervanto-"))
      << got.error().message();
  EXPECT_TRUE(got.error().message().ends_with(".partial: no space left on device"))
      << got.error().message();
  EXPECT_EQ(server_.downloadsDelivered.load(), 0);
  EXPECT_EQ(entries(out_dir_.path()), 0u);
  EXPECT_EQ(entries(tmp_.path()), 0u);
}

TEST_F(GetTest, ARelaySendingMoreThanTheFilesSizeIsCutOff) {
  std::string payload = bulkyPayload(2 << 20);
  offer(payload, sha256Of(payload), 1 << 20);
  App app = makeApp();
  auto got = app.get({kId, "--out", out_dir_.path().string()});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "download was cut off: the server sent more than the 1048576 bytes it gave as the "
            "file's size");
  EXPECT_EQ(entries(out_dir_.path()), 0u);
  EXPECT_EQ(entries(tmp_.path()), 0u);
}

TEST_F(GetTest, APartialLeftByAKilledGetGoesAndNoFileIsReplaced) {
  std::string out = out_dir_.path().string();
  test::writeFile(out_dir_.path() / "n.bin", "already here");
  test::writeFile(out_dir_.path() / ".mervanto-123.partial", "left by a killed get");
  // Another get, still running, writes this one.
  auto running = TempFile::create(out, ".mervanto-*.partial");
  ASSERT_TRUE(running && running->markInUse());
  std::string payload = bulkyPayload(1000);
  offer(payload, sha256Of(payload));
  App app = makeApp();
  auto got = app.get({kId, "--out", out});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(test::readFile(out_dir_.path() / "n.bin"), "already here");
  EXPECT_EQ(std::filesystem::file_size(out_dir_.path() / "n (2).bin"), 1000u);
  EXPECT_FALSE(std::filesystem::exists(out_dir_.path() / ".mervanto-123.partial"));
  EXPECT_TRUE(std::filesystem::exists(running->path()));
  EXPECT_EQ(entries(out_dir_.path()), 3u);
}

}  // namespace
}  // namespace mervanto
