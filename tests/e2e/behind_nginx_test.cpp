// The relay behind Debian's nginx with the site file that ships with it:
// TLS at nginx, a send over nginx's default body limit, the download, and
// per-address limits that tell the clients behind nginx apart.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/eventually.h"
#include "support/nginx_process.h"
#include "support/person.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace mervanto::test {
namespace {

namespace fs = std::filesystem;

// The shipped site, with what an operator edits changed for this test:
// the address nginx listens on, the certificate, and where the relay is.
std::string site(const std::string& certDir, int nginxPort, int relayPort) {
  std::string text = readFile(fs::path(MERVANTO_SOURCE_DIR) / "dist/nginx/mervanto-relay.conf");
  auto edit = [&](const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("the site file lacks " + from);
    text.replace(at, from.size(), to);
  };
  edit("listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(nginxPort) + " ssl;");
  edit("listen [::]:443 ssl;", "");
  edit("server 127.0.0.1:8443;", "server 127.0.0.1:" + std::to_string(relayPort) + ";");
  edit("/etc/letsencrypt/live/relay.example.com/fullchain.pem", certDir + "/server.pem");
  edit("/etc/letsencrypt/live/relay.example.com/privkey.pem", certDir + "/server.key");
  return text;
}

class BehindNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.made()) << certs_.log();
    // nginx's port is the relay's public URL, so it is chosen first; the
    // site is written once the relay's port is known.
    int nginxPort = freeLoopbackPort();
    relay_ = std::make_unique<RelayProcess>(
        relayDir_.path(),
        std::vector<std::string>{"--public-url", "https://127.0.0.1:" + std::to_string(nginxPort),
                                 "--trusted-proxy", "127.0.0.1", "--register-address-limit", "2"});
    int relayPort = relay_->port();
    nginx_ = std::make_unique<NginxProcess>(
        nginxDir_.path(),
        [&](int port) { return site(certDir_.path().string(), port, relayPort); }, nginxPort);
    url_ = "https://127.0.0.1:" + std::to_string(nginxPort);
  }

  CommandResult run(const Person& p, std::vector<std::string> args) {
    args.insert(args.begin(), MERVANTO_BIN);
    return runCommand(args, {},
                      {{"GNUPGHOME", p.gpg.path().string()},
                       {"MERVANTO_CONFIG_DIR", p.config.path().string()},
                       {"MERVANTO_SERVER", url_},
                       {"CURL_CA_BUNDLE", certs_.file("ca.pem")},
                       {"TMPDIR", tmp_.path().string()}});
  }

  void join(Person& p) {
    p.fingerprint = p.gpg.generate(p.email).fingerprint;
    CommandResult reg = run(p, {"register", "--email", p.email, "--key", p.fingerprint});
    ASSERT_EQ(reg.status, 0) << reg.err << relay_->log() << nginx_->log();
    CommandResult verify = run(p, {"verify", relay_->codeFor(p.email)});
    ASSERT_EQ(verify.status, 0) << verify.err;
  }

  // A registration attempt through nginx from a loopback address of its
  // own; gives the HTTP status. The key is junk: only the count matters.
  int registerFrom(const std::string& source, const std::string& email,
                   const std::string& forwardedFor = "") {
    std::vector<std::string> args = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--interface", source, "--cacert", certs_.file("ca.pem"),
                                     "-H", "Content-Type: application/json", "--data",
                                     "{\"email\":\"" + email + "\",\"public_key\":\"junk\"}"};
    if (!forwardedFor.empty()) args.insert(args.end(), {"-H", "X-Forwarded-For: " + forwardedFor});
    args.push_back(url_ + "/api/register");
    CommandResult r = runCommand(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return std::atoi(r.out.c_str());
  }

  TempDir relayDir_, nginxDir_, certDir_, files_, tmp_, inbox_;
  TestCertificates certs_{certDir_.path()};
  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<NginxProcess> nginx_;
  std::string url_;
};

TEST_F(BehindNginx, SendsAFileOverNginxsDefaultLimit) {
  Person alice{"alice@example.org"}, bob{"bob@example.org"};
  join(alice);
  join(bob);
  // 3 MiB that do not compress: nginx's own default would refuse the
  // upload with 413 past 1 MiB.
  std::string content(3 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  fs::path file = files_ / "scan.bin";
  writeFile(file, content);

  CommandResult sent = run(alice, {"send", file.string(), "--to", bob.email});
  ASSERT_EQ(sent.status, 0) << sent.err << relay_->log() << nginx_->log();
  std::smatch m;
  static const std::regex link(R"(mervanto get (\S+))");
  ASSERT_TRUE(std::regex_search(sent.out, m, link)) << sent.out;
  EXPECT_TRUE(m[1].str().starts_with(url_ + "/f/")) << "links name nginx's address";

  CommandResult got = run(bob, {"get", m[1].str(), "--out", inbox_.path().string()});
  ASSERT_EQ(got.status, 0) << got.err << relay_->log() << nginx_->log();
  EXPECT_TRUE(readFile(inbox_ / "scan.bin") == content);
}

TEST_F(BehindNginx, AddressLimitsCountEachClientBehindNginx) {
  // Two registrations per address per hour. Through nginx without
  // --trusted-proxy, all of these would come from 127.0.0.1.
  EXPECT_NE(registerFrom("127.0.0.2", "a@example.org"), 429);
  EXPECT_NE(registerFrom("127.0.0.2", "b@example.org"), 429);
  EXPECT_NE(registerFrom("127.0.0.3", "c@example.org"), 429) << "another client has its own count";
  EXPECT_EQ(registerFrom("127.0.0.2", "d@example.org"), 429);
  // A client naming someone else in its own header is still itself.
  EXPECT_NE(registerFrom("127.0.0.3", "e@example.org", "127.0.0.9"), 429);
  EXPECT_EQ(registerFrom("127.0.0.3", "f@example.org", "127.0.0.9"), 429);

  // The relay logs a request once its reply is out, so just after curl has
  // read it.
  EXPECT_TRUE(eventually([&] {
    std::string log = relay_->log();
    return log.find("127.0.0.2 POST /api/register 429") != std::string::npos &&
           log.find("127.0.0.3 POST /api/register 429") != std::string::npos;
  })) << relay_->log();
  EXPECT_EQ(relay_->log().find("127.0.0.9"), std::string::npos) << relay_->log();
}

}  // namespace
}  // namespace mervanto::test
