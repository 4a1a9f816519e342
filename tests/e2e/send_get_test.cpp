// The main job, end to end: two people with their own GnuPG keyrings and
// their own computers (configuration folders) send files to each other
// through the real relay with the real program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cli/format.h"
#include "support/command.h"
#include "support/gpg_home.h"
#include "support/person.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace mervanto::test {
namespace {

namespace fs = std::filesystem;

// Runs the mervanto program as two people would, each with a GnuPG home and a configuration folder
// of their own, against a relay that is new for each test. SetUp registers and verifies both
// accounts, run supplies the environment that tells the program who is acting, and linkIn takes
// the link from a send so that the other person's get can use it. Both people share tmp_ as
// TMPDIR, so leftovers() can show that neither left a file behind. The relay's limits are low,
// 4096 bytes and 3 downloads, so that tests can exceed them cheaply.
class SendGet : public ::testing::Test {
 protected:
  // The key is made first, as register is given its fingerprint, and the code can be asked for
  // only once register has succeeded. A failed ASSERT in SetUp makes googletest skip the test
  // body, so a test never runs with half the accounts.
  void SetUp() override {
    for (Person* p : {&alice_, &bob_}) {
      p->fingerprint = p->gpg.generate(p->email).fingerprint;
      CommandResult reg = run(*p, {"register", "--email", p->email, "--key", p->fingerprint});
      ASSERT_EQ(reg.status, 0) << reg.err << relay_.log();
      CommandResult verify = run(*p, {"verify", relay_.codeFor(p->email)});
      ASSERT_EQ(verify.status, 0) << verify.err;
    }
  }

  // GNUPGHOME and MERVANTO_CONFIG_DIR together decide who is acting, so both must come from the
  // same Person. args is a copy, which lets a Case's list be passed without the program path
  // ending up in it.
  CommandResult run(const Person& p, std::vector<std::string> args) {
    args.insert(args.begin(), MERVANTO_BIN);
    return runCommand(args, {},
                      {{"GNUPGHOME", p.gpg.path().string()},
                       {"MERVANTO_CONFIG_DIR", p.config.path().string()},
                       {"MERVANTO_SERVER", relay_.url()},
                       {"TMPDIR", tmp_.path().string()}});
  }

  // The link that send printed.
  static std::string linkIn(const std::string& out) {
    std::smatch m;
    static const std::regex link(R"(mervanto get (\S+))");
    return std::regex_search(out, m, link) ? m[1].str() : "";
  }

  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = files_ / name;
    writeFile(p, content);
    return p;
  }
  // What is left in the shared temporary folder (gpg's agent sockets aside).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      // Other names are passed over, so a new kind of temporary file must start with mervanto- too
      // for the checks on leftovers to notice it.
      if (e.path().filename().string().starts_with("mervanto-")) {
        names.push_back(e.path().filename().string());
      }
    }
    return names;
  }

  // The order matters: members are built from top to bottom and destroyed in reverse, so dir_
  // exists before relay_ takes its path and outlives the relay that writes there.
  TempDir dir_, files_, tmp_, inbox_;
  RelayProcess relay_{dir_.path(), {"--max-file-bytes", "4096", "--max-downloads", "3"}};
  Person alice_{"alice@example.org"}, bob_{"bob@example.org"};
};

TEST_F(SendGet, AFileReachesTheRecipientSignedAndWhole) {
  fs::path file = write("report.txt", "the quarterly numbers\n");
  // The spaces and capitals are part of the test: the output below names the address trimmed and
  // in small letters.
  CommandResult sent = run(alice_, {"send", file.string(), "--to", " Bob@Example.org "});
  ASSERT_EQ(sent.status, 0) << sent.err << relay_.log();
  EXPECT_NE(sent.out.find("First time with bob@example.org."), std::string::npos) << sent.out;
  // The text is 21 characters and a newline, hence 22 bytes, and a send without --downloads allows
  // one download.
  EXPECT_NE(sent.out.find("Signing and encrypting report.txt (22 bytes) for bob@example.org and "
                          "you...\nUploading...\n\nSent. 1 download, expires "),
            std::string::npos)
      << sent.out;
  std::string link = linkIn(sent.out);
  ASSERT_TRUE(link.starts_with(relay_.url() + "/f/")) << sent.out;

  CommandResult got = run(bob_, {"get", " " + link + "/ ", "--out", inbox_.path().string()});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(readFile(inbox_ / "report.txt"), "the quarterly numbers\n");
  EXPECT_NE(got.out.find("First time with alice@example.org."), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("Saved " + (inbox_ / "report.txt").string() +
                         " (22 bytes)\nSigned by alice@example.org\n  "),
            std::string::npos)
      << got.out;
  EXPECT_NE(got.out.find("That was the last download. The server has deleted its copy.\n"),
            std::string::npos)
      << got.out;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // Used up: the relay refuses, and nothing new appears.
  CommandResult again = run(bob_, {"get", link, "--out", inbox_.path().string()});
  EXPECT_EQ(again.status, 1);
  // The one entry is the report.txt saved before; a partial file or a second copy would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(inbox_.path()), fs::directory_iterator()), 1);
}

TEST_F(SendGet, EmailsInAnyLetterCaseAreOneAccountAndOneContact) {
  // Registered in capitals beyond A-Z, addressed in another mix of cases.
  Person zoe{"ZOË@Example.org"};
  // The user ID on the key has the small ë and the account's address the capital, so a byte
  // comparison of the two would find no match.
  zoe.fingerprint = zoe.gpg.generate("Zoë <zoë@example.org>").fingerprint;
  CommandResult reg = run(zoe, {"register", "--email", zoe.email, "--key", zoe.fingerprint});
  ASSERT_EQ(reg.status, 0) << reg.err << relay_.log();
  ASSERT_EQ(run(zoe, {"verify", relay_.codeFor("zoë@example.org")}).status, 0);
  EXPECT_NE(readFile(zoe.config / "config.json").find("\"zoë@example.org\""), std::string::npos);

  fs::path file = write("poem.txt", "lines\n");
  CommandResult sent = run(alice_, {"send", file.string(), "--to", "Zoë@EXAMPLE.ORG"});
  ASSERT_EQ(sent.status, 0) << sent.err << relay_.log();
  EXPECT_NE(sent.out.find("for zoë@example.org and you"), std::string::npos) << sent.out;
  // A third spelling has to land on the same contact; the capital form anywhere in known_keys.json
  // would mean it was stored as typed.
  CommandResult trusted = run(alice_, {"trust", "ZOË@example.org", zoe.fingerprint});
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  std::string pins = readFile(alice_.config / "known_keys.json");
  EXPECT_NE(pins.find("\"zoë@example.org\""), std::string::npos) << pins;
  EXPECT_EQ(pins.find("ZOË"), std::string::npos) << pins;

  CommandResult got = run(zoe, {"get", linkIn(sent.out), "--out", inbox_.path().string()});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(readFile(inbox_ / "poem.txt"), "lines\n");
}

// Waits (up to a minute) until a file whose name starts with prefix is in dir
// (and has content, when asked).
bool waitForFile(const fs::path& dir, const std::string& prefix, bool withContent) {
  // 600 rounds of 100 ms make the minute. The folder is opened anew each round because a
  // directory_iterator need not show files created after it was made.
  for (int i = 0; i < 600; ++i) {
    for (const auto& e : fs::directory_iterator(dir)) {
      std::error_code ec;
      if (e.path().filename().string().starts_with(prefix) &&
          (!withContent || fs::file_size(e.path(), ec) > 0))
        return true;
    }
    ::usleep(100 * 1000);
  }
  return false;
}

TEST_F(SendGet, InterruptedRunsLeaveNothingBehind) {
  // gpg that has done its part and then hangs (after leaving a mark): the
  // sealed file waiting for its signature, or the partial file and the spool
  // of the download, are there when the signal comes.
  fs::path slowGpg = files_ / "slow-gpg";
  // $0 is the script's own path, so the mark is slow-gpg.done beside it, made once the real gpg
  // has finished. Only signing and decrypting hang; other gpg calls come straight back. exec puts
  // sleep in the shell's place, so a signal sent to that process reaches sleep itself.
  writeFile(slowGpg,
            "#!/bin/sh\ngpg \"$@\"\ncase \"$*\" in *--detach-sign*|*--decrypt*) touch \"$0.done\"; "
            "exec sleep 60;; esac\n");
  fs::permissions(slowGpg, fs::perms::owner_all);
  // Does what run does, but with the slow gpg and a callback that is given the program's pid.
  // withContent is false in both uses, since touch leaves an empty mark that would never count as
  // having content.
  auto interrupted = [&](const Person& p, std::vector<std::string> args, int sig,
                         const fs::path& watch, const std::string& prefix, bool withContent) {
    args.insert(args.begin(), MERVANTO_BIN);
    return runCommand(args, {},
                      {{"GNUPGHOME", p.gpg.path().string()},
                       {"MERVANTO_CONFIG_DIR", p.config.path().string()},
                       {"MERVANTO_SERVER", relay_.url()},
                       {"MERVANTO_GPG", slowGpg.string()},
                       {"TMPDIR", tmp_.path().string()}},
                      [&](int pid) {
                        // EXPECT lets the next line run even if the mark never came; without the
                        // signal the program would sit out gpg's sleep of 60 seconds.
                        EXPECT_TRUE(waitForFile(watch, prefix, withContent)) << prefix;
                        ::kill(pid, sig);
                      });
  };

  fs::path file = write("report.txt", std::string(3000, 'r'));
  // Cut while the payload waits for its signature: nothing stays on either side.
  CommandResult cut = interrupted(alice_, {"send", file.string(), "--to", bob_.email}, SIGTERM,
                                  files_.path(), "slow-gpg.done", false);
  // 128 plus the signal's number, as shells report it: 15 for SIGTERM gives 143, and below SIGINT
  // gives 130 and SIGHUP 129.
  EXPECT_EQ(cut.status, 143) << cut.err;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(run(alice_, {"sent"}).out, "No sent files on the server.\n");

  // Each interrupted get has already used up a download.
  CommandResult sent =
      run(alice_, {"send", file.string(), "--to", bob_.email, "--downloads", "2"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  // The old mark is removed before each run, or the wait would end at once and the signal could
  // come before gpg had done its part.
  for (int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // gpg has given the session key and hangs; the partial file is open in
    // the output folder and the download runs into the spool.
    fs::remove(files_ / "slow-gpg.done");
    CommandResult got = interrupted(bob_, {"get", linkIn(sent.out), "--out", inbox_.path().string()},
                                    sig, files_.path(), "slow-gpg.done", false);
    EXPECT_EQ(got.status, 128 + sig) << got.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(inbox_.path()), fs::directory_iterator()), 0);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(SendGet, AFileThatChangesWhileItIsSentIsRefusedAsSuch) {
  // Something appends to the file once the send has looked at it, as a log
  // being written would; gpg's own complaint would be about its inner
  // bookkeeping, not the file.
  fs::path file = write("growing.log", std::string(3000, 'g'));
  fs::path appendingGpg = files_ / "appending-gpg";
  // The append happens at the signing call, before the real gpg runs, so the file grows from 3000
  // to 3005 bytes after the program first looked at it. The path stands in single quotes in the
  // script and so must not contain one.
  writeFile(appendingGpg, "#!/bin/sh\ncase \"$*\" in *--detach-sign*) echo more >> '" + file.string() +
                              "';; esac\nexec gpg \"$@\"\n");
  fs::permissions(appendingGpg, fs::perms::owner_all);
  std::vector<std::string> args = {MERVANTO_BIN, "send", file.string(), "--to", bob_.email};
  CommandResult r = runCommand(args, {},
                               {{"GNUPGHOME", alice_.gpg.path().string()},
                                {"MERVANTO_CONFIG_DIR", alice_.config.path().string()},
                                {"MERVANTO_SERVER", relay_.url()},
                                {"MERVANTO_GPG", appendingGpg.string()},
                                {"TMPDIR", tmp_.path().string()}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "mervanto: " + file.string() + " changed while it was being sent\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(run(alice_, {"sent"}).out, "No sent files on the server.\n");
}

TEST_F(SendGet, SeveralDownloadsAndNamesThatAreTaken) {
  fs::path file = write("notes", "n");
  CommandResult sent =
      run(alice_, {"send", "--downloads", "2", "--ttl", "90m", "--to", bob_.email, file.string()});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.out.find("Sent. 2 downloads, expires "), std::string::npos) << sent.out;
  // The link is the relay's URL, then /f/, then the ID; the 3 skips /f/. get takes the bare ID as
  // well as the link.
  std::string id = linkIn(sent.out).substr(relay_.url().size() + 3);

  CommandResult first = run(bob_, {"get", id, "--out", inbox_.path().string()});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("1 download left before "), std::string::npos) << first.out;
  CommandResult second = run(bob_, {"get", id, "--out", inbox_.path().string()});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(readFile(inbox_ / "notes (2)"), "n");
  // The second time, alice's key is already pinned: no notice.
  EXPECT_EQ(second.out.find("First time"), std::string::npos) << second.out;
}

TEST_F(SendGet, RefusalsBeforeAnythingIsSent) {
  fs::path empty = write("empty", "");
  fs::path big = write("big", std::string(4097, 'x'));
  // Bytes gpg cannot compress, so that sealing makes the file larger.
  std::string noise(4096, '\0');
  uint32_t state = 12345;
  // The low bits of this generator repeat quickly, the lowest eight every 256 steps at most, which
  // gpg could compress. The shift by 23 takes bits 23 to 30 instead, and the fixed seed gives the
  // same bytes in each run.
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 23);
  // Exactly 4096 bytes is still allowed for the file itself, so it is the sealed size that has to
  // be refused.
  fs::path limit = write("limit", noise);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // 2 is for a command line that can't be understood and comes with the usage hint; 1 is for one
    // that is understood but refused.
    int status;
    // Empty leaves the message unchecked in the loop; only the sealed case does so, and its
    // message is checked by its beginning afterwards.
    std::string err;
  } cases[] = {
      {"no file", {"send", "--to", bob_.email}, 2,
       "mervanto: expected one file: mervanto send FILE --to EMAIL\nRun `mervanto help` for usage.\n"},
      {"no recipient", {"send", empty.string()}, 2, "mervanto: send needs --to EMAIL\nRun `mervanto help` for usage.\n"},
      {"a folder", {"send", files_.path().string(), "--to", bob_.email}, 1,
       "mervanto: " + files_.path().string() + " is not a regular file\n"},
      {"empty", {"send", empty.string(), "--to", bob_.email}, 1,
       "mervanto: " + empty.string() + " is empty\n"},
      {"over the limit", {"send", big.string(), "--to", bob_.email}, 1,
       "mervanto: " + big.string() + " is " + humanBytes(4097) + "; the limit is " +
           humanBytes(4096) + "\n"},
      {"too long", {"send", limit.string(), "--to", bob_.email, "--ttl", "8d"}, 1,
       "mervanto: --ttl must be between 1 hour and 168 hours (7 days)\n"},
      {"too many downloads", {"send", limit.string(), "--to", bob_.email, "--downloads", "4"}, 1,
       "mervanto: --downloads must be between 1 and 3\n"},
      {"negative downloads", {"send", limit.string(), "--to", bob_.email, "--downloads", "-1"}, 1,
       "mervanto: --downloads must be between 1 and 3\n"},
      {"sealed over the limit", {"send", limit.string(), "--to", bob_.email}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = run(alice_, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // Sent while it is sealed, the payload is cut off as it passes the limit,
  // and the relay keeps nothing of it.
  CommandResult sealed = run(alice_, {"send", limit.string(), "--to", bob_.email});
  EXPECT_TRUE(sealed.err.starts_with("mervanto: the encrypted file is ")) << sealed.err;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(run(alice_, {"sent"}).out, "No sent files on the server.\n");
  // The relay may keep other files under data, but no regular file may lie in a folder named
  // files.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "data")) {
    EXPECT_FALSE(e.is_regular_file() && e.path().parent_path().filename() == "files") << e.path();
  }
}

TEST_F(SendGet, GetRefusals) {
  fs::path file = write("x.txt", "x");
  fs::path notFolder = write("plain", "p");
  // An ID is 22 letters or digits. 21 is one short; 21 and a hyphen has the length but a wrong
  // character; 22 is well formed, so that case gets as far as the check of --out.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"no link", {"get"}, 2, "mervanto: expected a link or file ID: mervanto get LINK\nRun `mervanto help` for usage.\n"},
      {"short ID", {"get", std::string(21, 'a')}, 2,
       "mervanto: that doesn't look like a Mervanto link or file ID\nRun `mervanto help` for usage.\n"},
      {"hyphen", {"get", std::string(21, 'a') + "-"}, 2,
       "mervanto: that doesn't look like a Mervanto link or file ID\nRun `mervanto help` for usage.\n"},
      {"out is a file", {"get", std::string(22, 'a'), "--out", notFolder.string()}, 1,
       "mervanto: " + notFolder.string() + " is not a folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = run(bob_, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }

  // A file for bob cannot be fetched by alice, and nothing is used up.
  CommandResult sent = run(alice_, {"send", file.string(), "--to", bob_.email});
  ASSERT_EQ(sent.status, 0) << sent.err;
  CommandResult notHers = run(alice_, {"get", linkIn(sent.out), "--out", inbox_.path().string()});
  EXPECT_EQ(notHers.status, 1);
  EXPECT_EQ(notHers.err,
            "mervanto: this file was sent to bob@example.org; only they can download it\n");
  // The send allowed a single download, so this works only if Alice's refused try didn't use it
  // up.
  CommandResult bobs = run(bob_, {"get", linkIn(sent.out), "--out", inbox_.path().string()});
  EXPECT_EQ(bobs.status, 0) << bobs.err;
}

TEST_F(SendGet, InboxSentAndRevoke) {
  EXPECT_EQ(run(bob_, {"inbox"}).out, "Nothing waiting for you.\n");
  EXPECT_EQ(run(alice_, {"sent"}).out, "No sent files on the server.\n");

  fs::path file = write("x.txt", "x");
  CommandResult sent = run(alice_, {"send", file.string(), "--to", bob_.email, "--downloads", "3"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  std::string link = linkIn(sent.out);
  std::string id = link.substr(link.rfind('/') + 1);

  // An extra word is ignored; the table has a header, one row, and the hint.
  CommandResult inbox = run(bob_, {"inbox", "extra"});
  ASSERT_EQ(inbox.status, 0) << inbox.err;
  std::regex inboxTable("ID {22}FROM {15}SIZE +LEFT  EXPIRES\n" + id +
                        "  alice@example.org  [0-9]+ bytes +3     [A-Z][a-z]{2} .*\n\n"
                        "Download one with: mervanto get ID\n");
  EXPECT_TRUE(std::regex_match(inbox.out, inboxTable)) << inbox.out;
  // An extra word is ignored, but an unknown option is a usage error.
  EXPECT_EQ(run(bob_, {"inbox", "--all"}).status, 2);

  CommandResult outbox = run(alice_, {"sent"});
  ASSERT_EQ(outbox.status, 0) << outbox.err;
  EXPECT_TRUE(outbox.out.starts_with("ID                      TO               SIZE")) << outbox.out;
  EXPECT_NE(outbox.out.find("  waiting  3/3   "), std::string::npos) << outbox.out;

  CommandResult usage = run(alice_, {"revoke"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err,
            "mervanto: expected a link or file ID: mervanto revoke ID\nRun `mervanto help` for "
            "usage.\n");
  // revoke takes the whole link here and the bare ID below, where it fails because the file is
  // already gone.
  CommandResult revoked = run(alice_, {"revoke", link});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "Deleted " + id +
                             " from the server. A download that had already started may still "
                             "finish.\n");
  CommandResult again = run(alice_, {"revoke", id});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(run(bob_, {"inbox"}).out, "Nothing waiting for you.\n");
}

TEST_F(SendGet, KeyRotationIsFollowedBySignedChange) {
  // Bob pins Alice's first key by getting a file from her.
  fs::path file = write("before.txt", "before");
  CommandResult first = run(alice_, {"send", file.string(), "--to", bob_.email});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(run(bob_, {"get", linkIn(first.out), "--out", inbox_.path().string()}).status, 0);
  // One more file for Alice is waiting when she rotates.
  ASSERT_EQ(run(bob_, {"send", file.string(), "--to", alice_.email}).status, 0);

  // --new is given an address instead of a fingerprint. This has to come before the second key for
  // that address is made below, while it can mean only one key.
  CommandResult same = run(alice_, {"key", "rotate", "--new", alice_.email});
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.err,
            "mervanto: that's already your key; to upload a new expiry or user ID for it, run "
            "`mervanto key refresh`\n");
  std::string stranger = alice_.gpg.generate("someone@example.org").fingerprint;
  CommandResult noEmail = run(alice_, {"key", "rotate", "--new", stranger});
  EXPECT_EQ(noEmail.err, "mervanto: the new key has no user ID for alice@example.org\n");

  std::string newKey = alice_.gpg.generate("Alice New <alice@example.org>").fingerprint;
  CommandResult rotated = run(alice_, {"key", "rotate", "--new", newKey});
  ASSERT_EQ(rotated.status, 0) << rotated.err << relay_.log();
  EXPECT_NE(rotated.out.find("\n1 file waiting for you were encrypted to your old key."),
            std::string::npos)
      << rotated.out;
  // Rotating ends the session. The send below still works with no step in between, so the program
  // obtains a new one by itself.
  EXPECT_FALSE(fs::exists(alice_.config / "session.json"));
  EXPECT_NE(readFile(alice_.config / "config.json").find(newKey), std::string::npos);

  // A file signed with the new key: Bob must accept the signed change.
  fs::path after = write("after.txt", "after");
  CommandResult sent = run(alice_, {"send", after.string(), "--to", bob_.email});
  ASSERT_EQ(sent.status, 0) << sent.err;
  CommandResult refused = run(bob_, {"get", linkIn(sent.out), "--out", inbox_.path().string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("alice@example.org switched keys on "), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("Run again with --accept-key-change"), std::string::npos);
  // The send allowed one download, so accepting can only work because the refusal above came
  // before the download was counted.
  CommandResult accepted = run(
      bob_, {"get", linkIn(sent.out), "--out", inbox_.path().string(), "--accept-key-change"});
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(readFile(inbox_ / "after.txt"), "after");

  CommandResult refreshed = run(alice_, {"key", "refresh"});
  ASSERT_EQ(refreshed.status, 0) << refreshed.err;
  EXPECT_TRUE(refreshed.out.starts_with("Uploaded the current copy of ")) << refreshed.out;
}

}  // namespace
}  // namespace mervanto::test
