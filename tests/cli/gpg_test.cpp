#include "cli/gpg.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "openpgp/detached.h"
#include "openpgp/encrypt.h"
#include "openpgp/key_reader.h"
#include "openpgp/read_key.h"
#include "openpgp/signed_message.h"
#include "openpgp/signed_writer.h"
#include "runner_gnupg_home.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

namespace fs = std::filesystem;
using test::GnupgHome;
using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// Names of leftover status files in a folder.
std::vector<std::string> statusFilesIn(const fs::path& dir) {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // Tests compare this list with an empty one, so they prove something just as long as the
    // wrapper really uses this prefix; CommandLines pins it.
    if (name.starts_with("mervanto-status-")) left.push_back(name);
  }
  return left;
}

void writeScript(const fs::path& p, const std::string& body) {
  // The body must be plain sh, since the interpreter line goes in front here. Without the execute
  // bit set below, the script could not be started as a program.
  writeFile(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// Pins how the tail of gpg's error output becomes one line: the last n lines, each trimmed and
// freed of one leading "gpg: ", joined with "; ". For "a\n\n\nb" and 3 the pieces are a, empty,
// empty, b, and the last three give "; ; b". Without the space after the colon, the prefix stays.
TEST(LastLines, CondensesStandardError) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"gpg: one\ngpg: two\ngpg: three\ngpg: four\ngpg: five", 3, "three; four; five"},
      {"only line", 3, "only line"},
      {"gpg: a\ngpg: b", 3, "a; b"},
      {"gpg: gpg: twice", 3, "gpg: twice"},  // the prefix goes once
      {"gpg:no space\n  gpg: indented  ", 3, "gpg:no space; indented"},
      {"first\r\nsecond\r\nthird\r", 3, "first; second; third"},
      {"a\n\n\nb", 3, "; ; b"},  // empty lines stay as pieces
      {"x\ny\nz", 1, "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lastLines(c.text, c.n), c.want);
  }
}

// A fake gpg writes what it is told and records its arguments, for the
// failures real gpg will not produce on demand.
class FakeGpg : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR gets a folder of its own, apart from the script and the args file, which lie directly
    // in tmp_. MissingProgram also uses it as a path that exists but is no program.
    fs::create_directory(tmp_ / "tmp");
    tmpdir_.emplace("TMPDIR", (tmp_ / "tmp").string());
  }

  // The recording loop runs before the body and leaves "$@" untouched, so a body can still shift
  // through the arguments or use $4. With ">" the args file holds the latest run alone. A second
  // call overwrites the same script, so a GPG made earlier would run the new body too.
  GPG fake(const std::string& body) {
    fs::path script = tmp_ / "fake-gpg";
    writeScript(script, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                            (tmp_ / "args").string() + "'\n" + body);
    return GPG{script.string()};
  }

  // Splits the recorded file at newlines, one argument a line, so an argument that itself holds a
  // newline would come back as two. An empty argument is kept as an empty string.
  std::vector<std::string> args() {
    std::vector<std::string> out;
    std::string text = readFile(tmp_ / "args");
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      out.push_back(text.substr(at, nl - at));
      // Relies on the newline that the fake's printf puts after the last argument too; without it
      // nl would be npos and at would wrap round to 0.
      at = nl + 1;
    }
    return out;
  }

  std::vector<std::string> leftovers() { return statusFilesIn(tmp_ / "tmp"); }

  TempDir tmp_;
  // Optional so that a test can replace the value with a second emplace. Declared after tmp_, it
  // is destroyed first, so TMPDIR stops pointing into the folder before the folder's own object
  // goes.
  std::optional<ScopedEnv> tmpdir_;
};

// A fake that finds its --status-file argument and writes the given text there.
std::string writesStatus(const std::string& status, int exitCode = 0) {
  // The status text becomes printf's format inside single quotes, so it must hold no quote and no
  // percent sign. A "\\n" in the C++ source reaches printf as an escape, while "\n" is already a
  // line break; both end the line. The script prints plaintext whatever the status says, so output
  // by itself can't pass for success.
  return "while [ $# -gt 0 ]; do if [ \"$1\" = --status-file ]; then shift; sf=$1; fi; shift; "
         "done\nprintf '" +
         status + "' > \"$sf\"\necho plaintext\nexit " + std::to_string(exitCode) + "\n";
}

// The results are thrown away, as "out" is no sensible answer to most of these calls; what counts
// is the recorded argument list. "--" before a query or path keeps "-q" and "-in" from being read
// as options, and the "!" after a key ID makes gpg use that very key instead of choosing a subkey.
TEST_F(FakeGpg, CommandLines) {
  GPG g = fake("echo out\n");
  std::string out;
  struct Case {
    std::function<void()> call;
    std::vector<std::string> want;
  } cases[] = {
      {[&] { (void)g.ResolveSecretKey("-q"); },
       {"--batch", "--yes", "--with-colons", "--fixed-list-mode", "--list-secret-keys", "--",
        "-q"}},
      {[&] { (void)g.ExportPublic("ABCD"); },
       {"--batch", "--yes", "--armor", "--export-options", "export-minimal", "--export", "ABCD"}},
      {[&] { (void)g.DetachSign("ABCD", "text"); },
       {"--batch", "--yes", "--armor", "--digest-algo", "SHA512", "--local-user", "ABCD",
        "--detach-sign"}},
      {[&] { (void)g.SignFileDetached("ABCD", "-in", openpgp::HashAlgo::sha256, nullptr); },
       {"--batch", "--yes", "--no-armor", "--no-textmode", "--digest-algo", "SHA256",
        "--local-user", "ABCD!", "--detach-sign", "--output", "-", "--", "-in"}},
      {[&] { (void)g.SignFileDetached("ABCD", "p", openpgp::HashAlgo::sha512, nullptr); },
       {"--batch", "--yes", "--no-armor", "--no-textmode", "--digest-algo", "SHA512",
        "--local-user", "ABCD!", "--detach-sign", "--output", "-", "--", "p"}},
      {[&] { (void)g.SecretParts("-q"); },
       {"--batch", "--yes", "--with-colons", "--fixed-list-mode", "--list-secret-keys", "--",
        "-q"}},
      {[&] { (void)g.DecryptSessionKey(openpgp::asBytes("request")); },
       {"--batch", "--yes", "--status-fd", "1", "--show-session-key", "--decrypt"}},
  };
  for (const Case& c : cases) {
    // Names the failing case by its last argument, since the table has no name column.
    SCOPED_TRACE(c.want.back());
    c.call();
    EXPECT_EQ(args(), c.want);
  }
  // Decrypt stands outside the table because the name of its status file differs from run to run,
  // so the list can't be compared as a whole.
  ProcessInput none = inputFrom("");
  (void)g.Decrypt(none, outputTo(out));
  std::vector<std::string> got = args();
  // Must be an ASSERT: the indexes below would run past the end of a shorter list.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2], "--status-file");
  // got[3] is $4 to the script, which the "status file removed by gpg" case further down depends
  // on.
  EXPECT_TRUE(fs::path(got[3]).filename().string().starts_with("mervanto-status-")) << got[3];
  EXPECT_EQ(fs::path(got[3]).parent_path(), tmp_ / "tmp");
  EXPECT_EQ(std::vector<std::string>(got.begin() + 4, got.end()),
            (std::vector<std::string>{"--decrypt"}));
}

// Of five error lines the last three are kept, with a single "gpg: " put back in front. Output
// that is blank or missing says nothing useful, so the way the process ended is reported instead,
// as an exit status or a signal.
TEST_F(FakeGpg, FailureWording) {
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"five lines of standard error",
       "printf 'gpg: one\\ngpg: two\\ngpg: three\\ngpg: four\\ngpg: five\\n' >&2; exit 2",
       "gpg: three; four; five"},
      {"white space only", "printf '  \\n\\t\\n' >&2; exit 2", "gpg failed: exit status 2"},
      {"silent", "exit 5", "gpg failed: exit status 5"},
      {"killed", "kill -9 $$", "gpg failed: signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GPG g = fake(c.body);
    auto exported = g.ExportPublic("KEY");
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().message(), c.want);
    // The listing's failure always reads as "no key", whatever gpg said.
    auto resolved = g.ResolveSecretKey("alice@example.org");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(),
              "no private key in your GnuPG keyring matches \"alice@example.org\"");
  }
}

// The outer message is made for the user, while the bare process error stays reachable through
// cause(), without the "gpg failed: " wording.
TEST_F(FakeGpg, FailedProcessStaysInTheChain) {
  GPG g = fake("exit 7");
  auto signature = g.DetachSign("KEY", "data");
  ASSERT_FALSE(signature);
  ASSERT_NE(signature.error().cause(), nullptr);
  EXPECT_EQ(signature.error().cause()->message(), "exit status 7");
}

// A key is counted when an fpr record follows its sec record; its tenth field is the fingerprint,
// returned in upper case. A grp record in between does no harm, but an ssb record ends the wait,
// so that a subkey's fingerprint is not taken for the primary key's.
TEST_F(FakeGpg, ListingReading) {
  struct Case {
    std::string name, listing, want;
  } cases[] = {
      {"subkeys and other records do not count",
       "sec:u:255:22:AAAAAAAAAAAAAAAA:1700000000:::u:::scESC:::+:::ed25519:::0:\n"
       "fpr:::::::::aaaabbbbccccddddeeeeffff0000111122223333:\n"
       "grp:::::::::0123456789ABCDEF0123456789ABCDEF01234567:\n"
       "uid:u::::1700000000::HASH::Alice <alice@example.org>::::::::::0:\n"
       "ssb:u:255:18:BBBBBBBBBBBBBBBB:1700000000::::::e:::+:::cv25519::\n"
       "fpr:::::::::9999888877776666555544443333222211110000:\n",
       "AAAABBBBCCCCDDDDEEEEFFFF0000111122223333"},
      {"CRLF line ends", "sec:u:255:22:X:1:::u:::scESC::\r\nfpr:::::::::abcd:\r\n", "ABCD"},
      {"a grip between sec and fpr keeps the flag",
       "sec:u:::::::::\ngrp:::::::::0011:\nfpr:::::::::00ff:\n", "00FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing the listing through a file and cat keeps the shell and printf from touching its
    // bytes, the CRLF line ends among them.
    writeFile(tmp_ / "listing", c.listing);
    GPG g = fake("cat '" + (tmp_ / "listing").string() + "'\n");
    auto got = g.ResolveSecretKey("q");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }

  // Listings from a gpg that exits with 0 and still yield no single key. "fpr::::::::" has eight
  // colons and so nine fields, one short of the fingerprint's. With two sec and fpr pairs the
  // answer is an error with the count, not the first match.
  struct Miss {
    std::string name, listing, want;
  } misses[] = {
      {"empty", "", "no private key in your GnuPG keyring matches \"q\""},
      {"a subkey's fpr only", "ssb:u:::::::::\nfpr:::::::::AB:\n",
       "no private key in your GnuPG keyring matches \"q\""},
      {"fpr with too few fields", "sec:u:::::::::\nfpr::::::::\n",
       "no private key in your GnuPG keyring matches \"q\""},
      {"fpr not right after sec", "sec:u:::::::::\nssb:u::\nfpr:::::::::AB:\n",
       "no private key in your GnuPG keyring matches \"q\""},
      {"two keys", "sec:::\nfpr:::::::::AB:\nsec:::\nfpr:::::::::CD:\n",
       "2 private keys match \"q\"; pass the full fingerprint instead"},
  };
  for (const Miss& c : misses) {
    SCOPED_TRACE(c.name);
    writeFile(tmp_ / "listing", c.listing);
    GPG g = fake("cat '" + (tmp_ / "listing").string() + "'\n");
    auto got = g.ResolveSecretKey("q");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// An exit status of 0 is not enough: with nothing on standard output the export fails, and the
// message names the key asked for instead of passing on gpg's warning.
TEST_F(FakeGpg, EmptyExport) {
  GPG g = fake("echo 'gpg: WARNING: nothing exported' >&2\n");
  auto got = g.ExportPublic("ABCD1234");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "gpg exported nothing for ABCD1234");
}

// Success takes three things: exit status 0, a status line that is exactly DECRYPTION_OKAY, and no
// line whose keyword is DECRYPTION_FAILED. Matching must go by whole lines and keywords; a plain
// text search would accept the USERID_HINT case and refuse the NOTATION_DATA one. A CR before the
// line end is tolerated.
TEST_F(FakeGpg, DecryptionNeedsTheStatusLine) {
  struct Case {
    std::string name, body, want;  // want empty: success
  } cases[] = {
      {"okay", writesStatus("[GNUPG:] DECRYPTION_OKAY\\n[GNUPG:] END_DECRYPTION\\n"), ""},
      {"no okay line", writesStatus("[GNUPG:] BEGIN_DECRYPTION\\n[GNUPG:] END_DECRYPTION\\n"),
       "gpg could not decrypt the file"},
      {"both lines", writesStatus("[GNUPG:] DECRYPTION_OKAY\\n[GNUPG:] DECRYPTION_FAILED\\n"),
       "gpg could not decrypt the file"},
      {"empty status", writesStatus(""), "gpg could not decrypt the file"},
      // A user ID is the sender's to choose, and status lines quote it.
      {"okay only inside another line",
       writesStatus("[GNUPG:] USERID_HINT 0123 x [GNUPG:] DECRYPTION_OKAY\n"
                    "[GNUPG:] END_DECRYPTION\n"),
       "gpg could not decrypt the file"},
      {"a longer keyword", writesStatus("[GNUPG:] DECRYPTION_OKAYISH\n"),
       "gpg could not decrypt the file"},
      {"failure only inside another line",
       writesStatus("[GNUPG:] DECRYPTION_OKAY\r\n[GNUPG:] NOTATION_DATA DECRYPTION_FAILED\n"), ""},
      {"status file removed by gpg", "rm -f \"$4\"; echo plaintext\n",
       "gpg could not decrypt the file"},
      {"gpg fails", writesStatus("[GNUPG:] DECRYPTION_OKAY\\n", 2) + "",
       "gpg failed: exit status 2"},
      {"gpg fails and says why", "echo 'gpg: decryption failed: No secret key' >&2; exit 2\n",
       "gpg: decryption failed: No secret key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GPG g = fake(c.body);
    std::string plain;
    ProcessInput in = inputFrom("sealed");
    auto r = g.Decrypt(in, outputTo(plain));
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
    // Holds for success, for failure and for the case where the script has already removed the
    // file itself.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(FakeGpg, StatusFileThatCannotBeCreatedIsThePlatformError) {
  // Replaces the value from SetUp with a folder that was not created, so making the status file
  // must fail.
  tmpdir_.emplace("TMPDIR", (tmp_ / "no-such-folder").string());
  GPG g = fake(writesStatus("[GNUPG:] DECRYPTION_OKAY\\n"));
  std::string plain;
  ProcessInput in = inputFrom("sealed");
  auto r = g.Decrypt(in, outputTo(plain));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no-such-folder"), std::string::npos) << r.error().message();
  // The fake writes args before anything else it does, so a missing args file proves that it was
  // not started.
  EXPECT_FALSE(fs::exists(tmp_ / "args")) << "gpg ran without a status file";
}

// A program that can't be found gives one and the same hint from the calls collected below, with
// no cause attached. ResolveSecretKey is checked apart, because it reports a failed listing as "no
// private key".
TEST_F(FakeGpg, MissingProgram) {
  TempDir here;
  writeScript(here / "gpg-in-cwd", "echo ran\n");
  fs::path oldCwd = fs::current_path();
  fs::current_path(here.path());
  // Empty PATH entries and "." both stand for the current folder by Unix convention, so a plain
  // PATH search would find gpg-in-cwd here.
  ScopedEnv path("PATH", std::string("::.:") + ::getenv("PATH"));
  struct Case {
    std::string bin;
  } cases[] = {
      {"mervanto-no-such-gpg"},
      {"gpg-in-cwd"},  // only in the current folder: does not count
      {(tmp_ / "missing" / "gpg").string()},
      {(tmp_ / "tmp").string()},  // a folder, not a program
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bin);
    GPG g{c.bin};
    std::string want = "could not run \"" + c.bin + "\"; install GnuPG or set MERVANTO_GPG";
    std::string out;
    std::vector<Result<>> outcomes;
    // The calls return results of different types; dropping the value and keeping the error lets
    // them share one vector.
    auto outcome = [](const auto& r) -> Result<> {
      if (!r) return Unexpected(r.error());
      return {};
    };
    outcomes.push_back(outcome(g.ExportPublic("K")));
    outcomes.push_back(outcome(g.DetachSign("K", "x")));
    outcomes.push_back(outcome(g.DecryptSessionKey(openpgp::asBytes("request"))));
    outcomes.push_back(outcome(g.SignFileDetached("K", "p", openpgp::HashAlgo::sha256, nullptr)));
    outcomes.push_back(outcome(g.SecretParts("K")));
    ProcessInput in = inputFrom("sealed");
    outcomes.push_back(g.Decrypt(in, outputTo(out)));
    for (const auto& o : outcomes) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().message(), want);
      EXPECT_EQ(o.error().cause(), nullptr);
    }
    auto resolved = g.ResolveSecretKey("bob@example.org");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(),
              "no private key in your GnuPG keyring matches \"bob@example.org\"");
    // Decrypt is among the calls above, so this also shows that no status file stays behind when
    // the program can't be run.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  // The current folder belongs to the whole process; without this, later tests would start in a
  // folder made for this one.
  fs::current_path(oldCwd);
}

// The file exists and is executable, so it passes for a program, but the kernel can't run it
// because its interpreter is missing. That is reported as a failed start, not with the hint to
// install GnuPG.
TEST_F(FakeGpg, ProgramThatCannotStart) {
  fs::path broken = tmp_ / "broken-gpg";
  writeFile(broken, "#!/nonexistent/interpreter\n");
  ::chmod(broken.c_str(), 0755);
  GPG g{broken.string()};
  auto r = g.ExportPublic("K");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("gpg failed: could not start " + broken.string()))
      << r.error().message();
}

// Real gpg in a throwaway home.
class RealGpg : public ::testing::Test {
 protected:
  GnupgHome home_;
  // A bare name, looked up through PATH, so these tests need an installed gpg.
  GPG gpg_{"gpg"};
};

TEST_F(RealGpg, ResolvesTheOneSecretKey) {
  std::string alice = home_.addKey("Alice <alice@example.org>");
  // With a second key in the ring, a match shows that the query chose the key and not that there
  // was just one to find.
  std::string bob = home_.addKey("Bob <bob@example.org>");
  ASSERT_NE(alice, bob);
  std::string lower = alice;
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // One key asked for in five ways: the fingerprint in either case, its last 16 of 40 digits (the
  // long key ID, from substr(24)), and the address with and without angle brackets.
  for (const std::string& query : std::vector<std::string>{
           alice, lower, alice.substr(24), "alice@example.org", "<alice@example.org>"}) {
    SCOPED_TRACE(query);
    auto got = gpg_.ResolveSecretKey(query);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, alice);  // the primary key, though it has a subkey too
  }
  auto none = gpg_.ResolveSecretKey("carol@example.org");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no private key in your GnuPG keyring matches \"carol@example.org\"");
}

TEST_F(RealGpg, SeveralKeysForOneEmail) {
  home_.addKey("Shared <shared@example.org>");
  home_.addKey("Shared Again <shared@example.org>");
  auto got = gpg_.ResolveSecretKey("shared@example.org");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "2 private keys match \"shared@example.org\"; pass the full fingerprint instead");
}

TEST_F(RealGpg, QueryThatLooksLikeAnOptionIsAQuery) {
  // Taken as an option, this would list every secret key and match the one
  // key there is.
  home_.addKey("Alice <alice@example.org>");
  auto got = gpg_.ResolveSecretKey("--list-secret-keys");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "no private key in your GnuPG keyring matches \"--list-secret-keys\"");
}

TEST_F(RealGpg, ExportAndDetachedSignature) {
  std::string alice = home_.addKey("Alice <alice@example.org>");
  auto key = gpg_.ExportPublic(alice);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(key->starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----")) << *key;

  // A fingerprint that is not in the ring: real gpg ends up with the same wording that EmptyExport
  // gets from the fake.
  auto none = gpg_.ExportPublic("0123456789ABCDEF0123456789ABCDEF01234567");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "gpg exported nothing for 0123456789ABCDEF0123456789ABCDEF01234567");

  std::string text = "mervanto-auth-v1\nhttp://127.0.0.1:8443\nid\nnonce\n";
  auto sig = gpg_.DetachSign(alice, text);
  ASSERT_TRUE(sig) << sig.error().message();
  // Our library reads the export as the user's own key and accepts the
  // signature over exactly these bytes, and no others.
  auto own = openpgp::readOwnKey(*key, alice);
  ASSERT_TRUE(own) << own.error().message();
  auto good = openpgp::checkDetached(*own, text, *sig);
  EXPECT_TRUE(good) << good.error().message();
  // Drops the final newline only; a single missing byte must be enough to make the signature fail.
  EXPECT_FALSE(openpgp::checkDetached(*own, text.substr(0, text.size() - 1), *sig));
}

// The signed message made around gpg's detached signature of path, as send
// makes it, read back by our reader: the content, or the reader's error.
Result<std::string> signedAndRead(const GPG& gpg, const openpgp::Key& own,
                                  const openpgp::PublicKey& signer, const std::string& path,
                                  const std::string& content) {
  // The fingerprint may be a subkey's; SignFileDetached adds the "!" that keeps gpg from picking
  // another key.
  auto sig = gpg.SignFileDetached(openpgp::toHex(signer.fingerprint), path,
                                  openpgp::HashAlgo::sha256, nullptr);
  if (!sig) return Unexpected(sig.error());
  // Armor starts with "-----BEGIN", whereas the first byte of a binary OpenPGP packet has its top
  // bit set and so can't be "-".
  EXPECT_NE(sig->at(0), '-') << "armored, or gpg's version text";
  openpgp::BufferSink message;
  // The message names its hash and signer ahead of the content, so both must be the ones gpg was
  // given above. gpg signed the file at path while the writer gets content from memory; if the two
  // differ, verifySigned fails.
  auto w = openpgp::SignedWriter::start(message, signer, openpgp::HashAlgo::sha256, "report.txt",
                                        content.size(), 1700000000);
  if (!w) return Unexpected(w.error());
  if (auto r = (*w)->write(openpgp::asBytes(content)); !r) return Unexpected(r.error());
  // The signature packet follows the content, so this comes after the write.
  if (auto r = (*w)->finish(openpgp::asBytes(*sig)); !r) return Unexpected(r.error());
  openpgp::MemorySource in(message.bytes);
  openpgp::BufferSink inner;
  auto name = openpgp::verifySigned(in, own, Time(), inner, UINT64_MAX);
  if (!name) return Unexpected(name.error());
  EXPECT_EQ(*name, "report.txt");
  return std::string(openpgp::asText(inner.bytes));
}

TEST_F(RealGpg, SignFileDetachedAndDecryptPathsThatLookLikeOptions) {
  std::string alice = home_.addKey("Alice <alice@example.org>");
  TempDir work;
  fs::path oldCwd = fs::current_path();
  // The name "--version" looks like an option only when given without a folder, so the test has to
  // run inside work.
  fs::current_path(work.path());
  std::string content = "hello\nworld\n";
  writeFile(work / "--version", content);

  auto own = openpgp::readOwnKey(home_.exportPublic(alice), alice);
  ASSERT_TRUE(own) << own.error().message();
  auto got = signedAndRead(gpg_, *own, own->primary, "--version", content);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, content);

  // Absolute paths here, so that gpg's own command line doesn't stumble over the leading dashes
  // while the test data is made.
  home_.mustRun({"--trust-model", "always", "--recipient", alice, "--output",
                 (work / "-sealed.gpg").string(), "--encrypt", (work / "--version").string()});
  std::string plain;
  std::string sealedBytes = readFile(work / "-sealed.gpg");
  ProcessInput sealedIn = inputFrom(sealedBytes);
  auto d = gpg_.Decrypt(sealedIn, outputTo(plain));
  // Goes back before the ASSERT on d, which would leave the test at once if decryption had failed.
  fs::current_path(oldCwd);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(plain, content);
}

TEST_F(RealGpg, UsersGpgConfCannotChangeWhatWeSign) {
  // All four lines turn up in people's gpg.conf: armor would make a
  // signature the message cannot carry, SHA-1 signatures the policy refuses,
  // text mode would sign the file's line ends as CRLF, and a default signing
  // key of another makes gpg sign with that one too.
  std::string alice = home_.addKey("Alice <alice@example.org>");
  std::string other = home_.addKey("Other <other@example.org>");
  writeFile(home_.path() / "gpg.conf",
            "armor\ndigest-algo SHA1\ntextmode\nlocal-user " + other + "\n");
  TempDir work;
  // Mixes LF and CRLF line ends, so that text mode would sign other bytes than those in the file.
  const std::string figures = "figures\nmore\r\nlast\n";
  writeFile(work / "report.txt", figures);
  auto own = openpgp::readOwnKey(home_.exportPublic(alice), alice);
  ASSERT_TRUE(own) << own.error().message();

  auto got = signedAndRead(gpg_, *own, own->primary, (work / "report.txt").string(), figures);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, figures);

  std::string text = "mervanto-auth-v1\nhttp://127.0.0.1:8443\nid\nnonce\n";
  // DetachSign goes through the same gpg.conf. Options on the command line win over the file, so
  // its SHA512 replaces the SHA1 set there.
  auto sig = gpg_.DetachSign(alice, text);
  ASSERT_TRUE(sig) << sig.error().message();
  auto good = openpgp::checkDetached(*own, text, *sig);
  EXPECT_TRUE(good) << good.error().message();
}

TEST_F(RealGpg, SecretPartsAndTheSubkeyAsked) {
  // A signing subkey beside the primary key; then its secret part goes.
  std::string alice = home_.addKey("Alice <alice@example.org>");
  // The arguments after the key are the algorithm, the usage and the expiry, so the new subkey can
  // sign and doesn't expire.
  home_.mustRun({"--quick-add-key", alice, "ed25519", "sign", "never"});
  auto own = openpgp::readOwnKey(home_.exportPublic(alice), alice);
  ASSERT_TRUE(own) << own.error().message();
  const openpgp::PublicKey* signing = nullptr;
  for (const auto& sub : own->subkeys) {
    // Tells the signing subkey from the encryption subkey by its algorithm. The primary key can't
    // be mistaken for it, as it is not in subkeys.
    if (sub.key.algorithm == openpgp::PubAlgo::eddsaLegacy) signing = &sub.key;
  }
  ASSERT_NE(signing, nullptr);
  std::string subFpr = openpgp::toHex(signing->fingerprint);

  auto parts = gpg_.SecretParts(alice);
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(parts->size(), 3u);  // primary, encryption and signing subkeys
  EXPECT_NE(std::ranges::find(*parts, subFpr), parts->end());
  EXPECT_NE(std::ranges::find(*parts, alice), parts->end());

  // gpg signs with the very key asked for, the primary key too.
  TempDir work;
  writeFile(work / "f", "data");
  // The cast gives both entries one type; own is not const, so &own->primary alone would be a
  // pointer to non-const and the list's type could not be deduced.
  for (const openpgp::PublicKey* key : {signing, static_cast<const openpgp::PublicKey*>(&own->primary)}) {
    auto got = signedAndRead(gpg_, *own, *key, (work / "f").string(), "data");
    ASSERT_TRUE(got) << got.error().message();
  }

  // With "!" gpg deletes the secret part of this subkey alone; without it the whole secret key
  // would go.
  home_.mustRun({"--yes", "--delete-secret-keys", subFpr + "!"});
  parts = gpg_.SecretParts(alice);
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(std::ranges::find(*parts, subFpr), parts->end());
  // The primary key and the encryption subkey are left. The public half of the signing subkey is
  // still in the ring, so SecretParts must go by the secret parts that are there.
  EXPECT_EQ(parts->size(), 2u);
}

TEST_F(RealGpg, DecryptsWhatOurLibrarySealed) {
  std::string alice = home_.addKey("Alice <alice@example.org>");
  auto keys = openpgp::readArmoredKeys(home_.exportPublic(alice));
  ASSERT_TRUE(keys) << keys.error().message();
  // Several pipe-fulls, so that the plaintext arrives in pieces.
  std::string content;
  for (int i = 0; content.size() < 600 * 1024; ++i) content += "line " + std::to_string(i) + "\n";
  openpgp::BufferSink sealed;
  {
    auto writer = openpgp::encryptTo(sealed, {&keys->front()});
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_TRUE((*writer)->write(openpgp::asBytes(content)));
    // close writes the end of the encrypted message; sealed is incomplete until then.
    ASSERT_TRUE((*writer)->close());
  }
  ProcessInput payload = inputFrom(openpgp::asText(sealed.bytes));
  std::string plain;
  int pieces = 0;
  // Counts the calls as well as collecting the text; returning an empty result tells Decrypt to
  // carry on.
  ProcessOutput counting = [&](std::string_view piece) -> Result<> {
    plain.append(piece);
    ++pieces;
    return {};
  };
  auto r = gpg_.Decrypt(payload, counting);
  ASSERT_TRUE(r) << r.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not 600 KB of text twice.
  EXPECT_TRUE(plain == content) << plain.size() << " bytes instead of " << content.size();
  EXPECT_GT(pieces, 1);
}

TEST_F(RealGpg, DecryptionFailuresLeaveNoStatusFile) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  std::string alice = home_.addKey("Alice <alice@example.org>");
  TempDir work;
  writeFile(work / "plain", "secret");
  home_.mustRun({"--trust-model", "always", "--recipient", alice, "--output",
                 (work / "sealed.gpg").string(), "--encrypt", (work / "plain").string()});
  std::string sealed = readFile(work / "sealed.gpg");
  // A changed byte near the end breaks the integrity check.
  std::string tampered = sealed;
  // Flips one bit in the fifth byte from the end and keeps the length, so the packet still parses
  // and the damage shows up in the integrity check.
  tampered[tampered.size() - 5] ^= 0x40;
  writeFile(work / "tampered.gpg", tampered);
  writeFile(work / "garbage.gpg", "not an OpenPGP message");

  for (const char* name : {"tampered.gpg", "garbage.gpg", "empty.gpg"}) {
    SCOPED_TRACE(name);
    // empty.gpg is not written above, so it falls through to the empty string and tests input with
    // no bytes.
    std::string bytes = fs::exists(work / name) ? readFile(work / name) : "";
    ProcessInput in = inputFrom(bytes);
    std::string plain;
    auto r = gpg_.Decrypt(in, outputTo(plain));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("gpg")) << r.error().message();
    EXPECT_EQ(statusFilesIn(tmp.path()), std::vector<std::string>{});
  }
  // The undamaged message decrypts in the same setup, so the failures above come from the changed
  // input. Its status file must be gone as well.
  std::string plain;
  ProcessInput in = inputFrom(sealed);
  auto ok = gpg_.Decrypt(in, outputTo(plain));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(plain, "secret");
  EXPECT_EQ(statusFilesIn(tmp.path()), std::vector<std::string>{});
}

TEST(GpgPassphrase, ProtectedKeyAsksThroughTheAgent) {
  // gpg asks for the passphrase through its agent's pinentry; a pinentry
  // that answers (and notes that it was asked) stands in for the user.
  GnupgHome home;
  std::string alice = home.addProtectedKey("Alice <alice@example.org>", "correct horse");
  fs::path asked = home.path() / "asked";
  fs::path pinentry = home.path() / "pinentry";
  // Speaks the line protocol between gpg-agent and pinentry: a greeting of OK, then a reply to
  // each command. GETPIN is answered with a D line holding the passphrase, followed by OK;
  // commands it doesn't know get a plain OK so that the agent goes on.
  writeScript(pinentry,
              "echo OK\nwhile read -r cmd rest; do case $cmd in\n"
              "  GETPIN) echo asked >> '" +
                  asked.string() +
                  "'; echo 'D correct horse'; echo OK;;\n"
                  "  BYE) echo OK; exit 0;;\n"
                  "  *) echo OK;;\n"
                  "esac; done\n");
  // Set after the key was made and before the signature, so the note in asked comes from signing.
  home.setAgentOptions("pinentry-program " + pinentry.string() + "\n");

  GPG gpg{"gpg"};
  auto sig = gpg.DetachSign(alice, "challenge\n");
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_TRUE(sig->starts_with("-----BEGIN PGP SIGNATURE-----"));
  // The script appends a line for each GETPIN, so one line also means that the user was asked just
  // once.
  EXPECT_EQ(readFile(asked), "asked\n");
}

TEST(GpgPassphrase, TerminalNamedForTheAgentWhenGpgTtyIsUnset) {
  // Run from a terminal without GPG_TTY, gpg tells the agent no terminal and
  // a terminal pinentry fails. This pinentry answers only when it was told
  // one, and notes which.
  GnupgHome home;
  std::string alice = home.addProtectedKey("Alice <alice@example.org>", "secret words");
  fs::path told = home.path() / "told";
  fs::path pinentry = home.path() / "pinentry";
  // The agent passes the terminal as "OPTION ttyname=..." ahead of GETPIN. The script keeps the
  // part after "=", and without one it answers GETPIN with an error, as a terminal pinentry would.
  writeScript(pinentry,
              "tty=\necho OK\nwhile read -r cmd rest; do case $cmd in\n"
              "  OPTION) case $rest in ttyname=*) tty=${rest#ttyname=};; esac; echo OK;;\n"
              "  GETPIN) if [ -n \"$tty\" ]; then echo \"$tty\" > '" +
                  told.string() +
                  "'; echo 'D secret words'; echo OK;\n"
                  "    else echo 'ERR 83918950 Inappropriate ioctl for device <Pinentry>'; fi;;\n"
                  "  BYE) echo OK; exit 0;;\n"
                  "  *) echo OK;;\n"
                  "esac; done\n");
  home.setAgentOptions("pinentry-program " + pinentry.string() + "\n");
  ScopedEnv noTty("GPG_TTY", std::nullopt);
  fs::path outcome = home.path() / "outcome";

  int master = -1;
  // forkpty gives the child a new terminal as its controlling terminal and as its standard input,
  // output and error, so the test needs no real terminal around it.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto sig = GPG{"gpg"}.DetachSign(alice, "challenge\n");
    // The child's memory is its own copy, so the outcome travels through a file. _exit then skips
    // destructors and exit handlers, which would otherwise clean up things the parent still uses.
    writeFile(outcome, sig ? "signed" : sig.error().message());
    ::_exit(0);
  }
  // The path of the child's side of the terminal, which is what the pinentry should be told.
  std::string terminal = ::ptsname(master);
  // Read what reaches the terminal so that the child never blocks on it.
  int status = 0;
  bool ended = false;
  // A silent child gets about 60 seconds: 6000 rounds of a 10 ms poll. waitpid with WNOHANG
  // returns 0 while the child runs, so ended turns true only once it has been reaped.
  for (int i = 0; i < 6000 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    char buf[256];
    pollfd p{master, POLLIN, 0};
    // Once the child's side is closed, poll returns at once and read fails; the sleep keeps the
    // remaining rounds from spinning through in no time.
    if (::poll(&p, 1, 10) > 0 && ::read(master, buf, sizeof buf) < 0) ::usleep(10000);
  }
  // Kill and reap a child that hangs, so that neither it nor a zombie outlives the test.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  ASSERT_TRUE(ended);
  // On failure the file holds the error message, which this comparison then prints.
  EXPECT_EQ(readFile(outcome), "signed");
  EXPECT_EQ(readFile(told), terminal + "\n");
}

TEST(GpgPassphrase, LoopbackPinentryAndWrongPassphrase) {
  GnupgHome home;
  std::string alice = home.addProtectedKey("Alice <alice@example.org>", "right");
  fs::path passFile = home.path() / "passphrase";
  home.setAgentOptions("");
  // In loopback mode gpg takes the passphrase from the file itself and no pinentry is started. The
  // file is read anew on each run, so rewriting it is enough to change the answer.
  writeFile(home.path() / "gpg.conf",
            "pinentry-mode loopback\npassphrase-file " + passFile.string() + "\n");
  GPG gpg{"gpg"};

  // The wrong passphrase must come first: after a good signature gpg-agent may have the right one
  // cached, and the wrong one would not be noticed.
  writeFile(passFile, "wrong\n");
  auto bad = gpg.DetachSign(alice, "challenge\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("gpg: ")) << bad.error().message();
  EXPECT_NE(bad.error().message().find("Bad passphrase"), std::string::npos)
      << bad.error().message();

  writeFile(passFile, "right\n");
  // The same GPG object works after the failure, so a refused passphrase leaves nothing in the way
  // of the next try.
  auto good = gpg.DetachSign(alice, "challenge\n");
  ASSERT_TRUE(good) << good.error().message();
}

}  // namespace
}  // namespace mervanto
