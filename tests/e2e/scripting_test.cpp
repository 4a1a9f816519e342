// What scripts and people at a terminal get from the real program against
// the real relay: JSON results that a JSON parser reads, and a progress line
// on standard error only when a terminal shows it, with standard output the
// same either way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/time.h"
#include "support/command.h"
#include "support/gpg_home.h"
#include "support/person.h"
#include "support/pty_command.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace mervanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Scripting : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Person* p : {&alice_, &bob_}) {
      p->fingerprint = p->gpg.generate(p->email).fingerprint;
      CommandResult reg = run(*p, {"register", "--email", p->email, "--key", p->fingerprint});
      ASSERT_EQ(reg.status, 0) << reg.err << relay_.log();
      CommandResult verify = run(*p, {"verify", relay_.codeFor(p->email)});
      ASSERT_EQ(verify.status, 0) << verify.err;
    }
  }

  std::map<std::string, std::string> envOf(const Person& p) {
    return {{"GNUPGHOME", p.gpg.path().string()},
            {"MERVANTO_CONFIG_DIR", p.config.path().string()},
            {"MERVANTO_SERVER", relay_.url()},
            {"MERVANTO_JSON", ""},
            {"MERVANTO_QUIET", ""},
            {"TERM", "xterm"},
            {"TMPDIR", tmp_.path().string()}};
  }
  CommandResult run(const Person& p, std::vector<std::string> args,
                    std::map<std::string, std::string> extra = {}) {
    args.insert(args.begin(), MERVANTO_BIN);
    auto env = envOf(p);
    for (auto& [k, v] : extra) env[k] = v;
    return runCommand(args, {}, env);
  }
  CommandResult runAtTerminal(const Person& p, std::vector<std::string> args,
                              std::map<std::string, std::string> extra = {},
                              std::optional<std::string> typed = std::nullopt,
                              int columns = 0) {
    args.insert(args.begin(), MERVANTO_BIN);
    auto env = envOf(p);
    for (auto& [k, v] : extra) env[k] = v;
    return runWithTerminalStderr(args, env, typed, columns);
  }

  // The one JSON value on standard output.
  static json parsed(const CommandResult& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    try {
      return json::parse(r.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << r.out;
      return json();
    }
  }
  // Bytes no compressor can shrink.
  static std::string noiseOf(size_t bytes, unsigned seed) {
    std::string noise(bytes, '\0');
    std::mt19937 random(seed);
    for (char& c : noise) c = static_cast<char>(random());
    return noise;
  }
  static bool isTime(const json& v) { return v.is_string() && parseRFC3339(v.get<std::string>()); }

  TempDir dir_, files_, tmp_, inbox_;
  RelayProcess relay_{dir_.path(), {"--max-downloads", "5"}};
  Person alice_{"alice@example.org"}, bob_{"bob@example.org"};
};

TEST_F(Scripting, EveryResultParsesAsJsonWithItsFields) {
  json who = parsed(run(alice_, {"--json", "whoami"}));
  EXPECT_EQ(who["email"], alice_.email);
  EXPECT_EQ(who["fingerprint"], alice_.fingerprint);
  EXPECT_EQ(who["local_fingerprint"], alice_.fingerprint);
  EXPECT_EQ(who["server"], relay_.url());
  EXPECT_TRUE(isTime(who["created_at"])) << who;

  EXPECT_EQ(parsed(run(bob_, {"--json", "inbox"})), json::array());
  EXPECT_EQ(parsed(run(alice_, {"--json", "sent"})), json::array());
  EXPECT_EQ(parsed(run(alice_, {"--json", "trust"})), json::array());

  fs::path file = files_ / "report.txt";
  writeFile(file, "the quarterly numbers\n");
  CommandResult sending =
      run(alice_, {"--json", "send", file.string(), "--to", bob_.email, "--downloads", "2"});
  json sent = parsed(sending);
  ASSERT_TRUE(sent.is_object()) << sending.out;
  std::string id = sent["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9]{22}"))) << id;
  EXPECT_EQ(sent["link"], relay_.url() + "/f/" + id);
  EXPECT_EQ(sent["recipient"], bob_.email);
  EXPECT_EQ(sent["downloads"], 2);
  EXPECT_TRUE(sent["size_bytes"].is_number_integer() && sent["size_bytes"] > 22) << sent;
  EXPECT_TRUE(isTime(sent["expires_at"])) << sent;
  // The words for people go to standard error, the first-use notice included.
  EXPECT_NE(sending.err.find("First time with bob@example.org."), std::string::npos) << sending.err;
  EXPECT_NE(sending.err.find("Uploading...\n"), std::string::npos) << sending.err;

  // The environment switch is the same as the option.
  json inbox = parsed(run(bob_, {"inbox"}, {{"MERVANTO_JSON", "1"}}));
  ASSERT_EQ(inbox.size(), 1u) << inbox;
  EXPECT_EQ(inbox[0]["id"], id);
  EXPECT_EQ(inbox[0]["from"], alice_.email);
  EXPECT_EQ(inbox[0]["size_bytes"], sent["size_bytes"]);
  EXPECT_EQ(inbox[0]["downloads_left"], 2);
  EXPECT_EQ(inbox[0]["expires_at"], sent["expires_at"]);

  json outbox = parsed(run(alice_, {"--json", "sent"}));
  ASSERT_EQ(outbox.size(), 1u) << outbox;
  EXPECT_EQ(outbox[0]["id"], id);
  EXPECT_EQ(outbox[0]["to"], bob_.email);
  EXPECT_EQ(outbox[0]["status"], "waiting");
  EXPECT_EQ(outbox[0]["downloads_left"], 2);
  EXPECT_EQ(outbox[0]["max_downloads"], 2);

  json got = parsed(run(bob_, {"--json", "get", id, "--out", inbox_.path().string()}));
  EXPECT_EQ(got["path"], (inbox_ / "report.txt").string());
  EXPECT_EQ(got["size_bytes"], 22);
  EXPECT_EQ(got["sender"], alice_.email);
  EXPECT_EQ(got["signer_fingerprint"], alice_.fingerprint);
  EXPECT_EQ(got["downloads_left"], 1);
  EXPECT_EQ(got["expires_at"], sent["expires_at"]);
  EXPECT_EQ(readFile(inbox_ / "report.txt"), "the quarterly numbers\n");

  // Bob pinned Alice's key on first use.
  json contacts = parsed(run(bob_, {"--json", "trust"}));
  ASSERT_EQ(contacts.size(), 1u) << contacts;
  EXPECT_EQ(contacts[0]["email"], alice_.email);
  EXPECT_EQ(contacts[0]["fingerprint"], alice_.fingerprint);
  EXPECT_EQ(contacts[0]["verified"], false);
  EXPECT_EQ(contacts[0]["via"], "first use");
  EXPECT_TRUE(isTime(contacts[0]["pinned_at"])) << contacts;

  // Errors stay one line on standard error, with the same status, and
  // nothing on standard output.
  CommandResult usage = run(bob_, {"--json", "get", "nonsense"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err,
            "mervanto: that doesn't look like a Mervanto link or file ID\nRun `mervanto help` for "
            "usage.\n");
  CommandResult refused = run(alice_, {"--json", "get", id, "--out", inbox_.path().string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "mervanto: this file was sent to bob@example.org; only they can download it\n");
}

TEST_F(Scripting, JsonResultsNeverWaitOnAQuestion) {
  // Bob has Alice's first key; she moves to a new one and sends again, so a
  // get by a person at a terminal asks whether to accept the change.
  fs::path file = files_ / "note.txt";
  writeFile(file, "hello");
  ASSERT_EQ(run(bob_, {"trust", alice_.email, alice_.fingerprint}).status, 0);
  std::string newKey = alice_.gpg.generate("Alice New <alice@example.org>").fingerprint;
  ASSERT_EQ(run(alice_, {"key", "rotate", "--new", newKey}).status, 0) << relay_.log();
  CommandResult sent = run(alice_, {"--json", "send", file.string(), "--to", bob_.email});
  std::string id = parsed(sent)["id"];

  CommandResult asked =
      runAtTerminal(bob_, {"get", id, "--out", inbox_.path().string()}, {}, "n\n");
  EXPECT_EQ(asked.status, 1);
  EXPECT_NE(asked.err.find("Accept the new key? [y/N] "), std::string::npos) << asked.err;
  EXPECT_NE(asked.err.find("not accepted; nothing was sent or downloaded"), std::string::npos);

  // With --json the same get answers "no" by itself, even with a "y" typed
  // and waiting, and says how to accept.
  CommandResult scripted =
      runAtTerminal(bob_, {"--json", "get", id, "--out", inbox_.path().string()}, {}, "y\n");
  EXPECT_EQ(scripted.status, 1);
  EXPECT_EQ(scripted.out, "");
  EXPECT_EQ(scripted.err.find("Accept the new key?"), std::string::npos) << scripted.err;
  EXPECT_NE(scripted.err.find("Run again with --accept-key-change"), std::string::npos)
      << scripted.err;
  EXPECT_TRUE(fs::is_empty(inbox_.path()));
}

TEST_F(Scripting, ProgressShowsOnATerminalOnlyAndLeavesStandardOutputAlone) {
  // Several MiB that gpg cannot compress, so every stage takes a while.
  std::string noise = noiseOf(6 << 20, 7);
  fs::path file = files_ / "big.bin";
  writeFile(file, noise);

  // Standard output with its link and times replaced, for comparison.
  auto shape = [](std::string out, const std::string& folder = "") {
    if (!folder.empty()) {
      for (size_t at; (at = out.find(folder)) != std::string::npos;) out.replace(at, folder.size(), "DIR");
    }
    out = std::regex_replace(out, std::regex(R"(http://\S+)"), "LINK");
    out = std::regex_replace(out, std::regex(R"([0-9]+ downloads? left)"), "N left");
    return std::regex_replace(out, std::regex(R"(expires [^.]*\.|before [^.]*\.)"), "WHEN.");
  };
  auto link = [](const std::string& out) {
    std::smatch m;
    std::regex_search(out, m, std::regex(R"(mervanto get (\S+))"));
    return m[1].str();
  };

  // Keys pinned beforehand, so that no first-use notice tells the runs apart.
  ASSERT_EQ(run(alice_, {"trust", bob_.email, bob_.fingerprint}).status, 0);
  ASSERT_EQ(run(bob_, {"trust", alice_.email, alice_.fingerprint}).status, 0);

  CommandResult shown = runAtTerminal(alice_, {"send", file.string(), "--to", bob_.email,
                                              "--downloads", "5"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // Our relay takes the upload while the file is sealed, so one line covers
  // both: the sealing runs at the pace the upload drains it.
  EXPECT_NE(shown.err.find("Signing and encrypting  "), std::string::npos) << shown.err;
  // How many times it is redrawn depends on this machine's speed; that it
  // counts against the file's size does not.
  EXPECT_NE(shown.err.find(" of 6 MB ("), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("\r\x1b[K"), std::string::npos) << "the line is erased";
  CommandResult plain = run(alice_, {"send", file.string(), "--to", bob_.email,
                                     "--downloads", "5"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(shape(shown.out), shape(plain.out));

  std::string id = link(shown.out);
  TempDir first, second;
  CommandResult fetched =
      runAtTerminal(bob_, {"get", id, "--out", first.path().string()});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_NE(fetched.err.find("Downloading and decrypting  "), std::string::npos) << fetched.err;
  CommandResult quiet = run(bob_, {"get", id, "--out", second.path().string()});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(shape(fetched.out, first.path().string()), shape(quiet.out, second.path().string()));
  EXPECT_EQ(readFile(first / "big.bin"), noise);

  // A terminal that cannot move the cursor, or a wish for quiet, shows none.
  for (const auto& extra : std::vector<std::map<std::string, std::string>>{
           {{"TERM", "dumb"}}, {{"MERVANTO_QUIET", "1"}}}) {
    TempDir out;
    CommandResult none = runAtTerminal(bob_, {"get", id, "--out", out.path().string()}, extra);
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.err.find("Downloading and decrypting"), std::string::npos) << none.err;
  }
  CommandResult flag =
      runAtTerminal(alice_, {"--quiet", "send", file.string(), "--to", bob_.email});
  ASSERT_EQ(flag.status, 0) << flag.err;
  EXPECT_EQ(flag.err.find("Uploading  "), std::string::npos) << flag.err;
}

TEST_F(Scripting, ProgressLineFitsANarrowTerminal) {
  // In 50 columns every drawing fits on one line: a longer one would wrap
  // and leave a stale copy of itself at each redraw.
  fs::path file = files_ / "narrow.bin";
  writeFile(file, noiseOf(4 << 20, 3));
  ASSERT_EQ(run(alice_, {"trust", bob_.email, bob_.fingerprint}).status, 0);
  ASSERT_EQ(run(bob_, {"trust", alice_.email, alice_.fingerprint}).status, 0);
  CommandResult sent =
      runAtTerminal(alice_, {"send", file.string(), "--to", bob_.email}, {}, std::nullopt, 50);
  ASSERT_EQ(sent.status, 0) << sent.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sent.out, m, std::regex(R"(mervanto get (\S+))")));
  TempDir out;
  CommandResult got = runAtTerminal(bob_, {"get", m[1].str(), "--out", out.path().string()}, {},
                                    std::nullopt, 50);
  ASSERT_EQ(got.status, 0) << got.err;
  for (const CommandResult* r : {&sent, &got}) {
    EXPECT_NE(r->err.find("\r"), std::string::npos) << "a progress line was drawn";
    std::string text = std::regex_replace(r->err, std::regex("\x1b\\[K"), "");
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
        EXPECT_LT(i - start, 50u) << text.substr(start, i - start);
        start = i + 1;
      }
    }
  }
}

}  // namespace
}  // namespace mervanto::test
