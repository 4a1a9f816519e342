// The real program against the real relay serving HTTPS itself: a user who
// names the relay's CA the usual way gets through; without it the program
// refuses the certificate and sends nothing. A file sent and fetched over
// TLS comes back whole, through a reply written piece by piece.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/gpg_home.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace mervanto::test {
namespace {

class HttpsRelay : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no relay is started with
  // certificates that were not made.
  void SetUp() override { ASSERT_TRUE(certs_.made()) << certs_.log(); }

  // Successive calls share one key ring and one configuration folder, so the account registered by
  // one command is there for the next. Only the CA file differs between calls.
  CommandResult mervanto(const std::string& caFile, std::vector<std::string> args) {
    args.insert(args.begin(), MERVANTO_BIN);
    return runCommand(args, {},
                      {{"GNUPGHOME", gpg_.path().string()},
                       {"MERVANTO_CONFIG_DIR", (dir_ / "config").string()},
                       {"MERVANTO_SERVER", relay().url()},
                       {"CURL_CA_BUNDLE", caFile},
                       {"SSL_CERT_FILE", caFile}});
  }

  RelayProcess& relay() {
    // The relay starts on first use, after SetUp has checked the certificates. Later calls return
    // the same process, so its URL, log and mailed codes belong to one run.
    if (!relay_) {
      relay_ = std::make_unique<RelayProcess>(
          dir_.path(), std::vector<std::string>{"--tls-cert", certs_.file("server.pem"),
                                                "--tls-key", certs_.file("server.key")});
    }
    return *relay_;
  }

  // Order matters: certDir_ must exist before certs_ takes its path, and members are destroyed in
  // reverse, so relay_ goes before the folders it uses.
  TempDir dir_, certDir_;
  TestCertificates certs_{certDir_.path()};
  GpgHome gpg_;
  std::unique_ptr<RelayProcess> relay_;
};

TEST_F(HttpsRelay, RegistersWithTheNamedCAAndRefusesWithoutIt) {
  ASSERT_TRUE(relay().url().starts_with("https://127.0.0.1:")) << relay().url();
  std::string alice = gpg_.generate("Alice <alice@example.org>").fingerprint;

  CommandResult untrusted = mervanto("/etc/ssl/certs/ca-certificates.crt",
                                     {"register", "--email", "alice@example.org", "--key", alice});
  EXPECT_EQ(untrusted.status, 1) << untrusted.out;
  EXPECT_TRUE(untrusted.err.starts_with("mervanto: could not reach " + relay().url() + ": "))
      << untrusted.err;
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;
  // No code was mailed, so the failed attempt registered nothing and the same address can be used
  // again below.
  EXPECT_TRUE(relay().codeFor("alice@example.org").empty());

  std::string ca = certs_.file("ca.pem");
  CommandResult reg =
      mervanto(ca, {"register", "--email", "alice@example.org", "--key", alice});
  ASSERT_EQ(reg.status, 0) << reg.err << relay().log();
  std::string code = relay().codeFor("alice@example.org");
  ASSERT_FALSE(code.empty()) << relay().log();
  CommandResult verify = mervanto(ca, {"verify", code});
  ASSERT_EQ(verify.status, 0) << verify.err;
  CommandResult who = mervanto(ca, {"whoami"});
  ASSERT_EQ(who.status, 0) << who.err;
  EXPECT_NE(who.out.find("\nServer  " + relay().url() + "\n"), std::string::npos) << who.out;

  // Several pieces of the file reply and an odd tail.
  std::string content(3 * 1024 * 1024 + 12345, '\0');
  // A repeatable pattern of varying bytes, so that a lost or shifted piece shows. For i = 1 the
  // product shifted right by 13 is 324027, whose low byte is 187.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 2654435761u >> 13);
  writeFile(dir_ / "big.bin", content);
  // Alice sends to herself, so one account and one key ring serve both ends.
  CommandResult sent = mervanto(ca, {"send", (dir_ / "big.bin").string(), "--to", "alice@example.org"});
  ASSERT_EQ(sent.status, 0) << sent.err << relay().log();
  auto at = sent.out.find("mervanto get ");
  ASSERT_NE(at, std::string::npos) << sent.out;
  // The 13 skipped characters are "mervanto get " with its last space. With the match at 10 and
  // the line break at 60, the link is the 37 characters from 23.
  std::string link = sent.out.substr(at + 13, sent.out.find('\n', at) - at - 13);
  // A folder of its own keeps the fetched big.bin apart from the original of the same name.
  std::filesystem::create_directories(dir_ / "out");
  CommandResult got = mervanto(ca, {"get", link, "--out", (dir_ / "out").string()});
  ASSERT_EQ(got.status, 0) << got.err << relay().log();
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary content.
  EXPECT_TRUE(readFile(dir_ / "out" / "big.bin") == content) << "the file came back changed";
}

}  // namespace
}  // namespace mervanto::test
