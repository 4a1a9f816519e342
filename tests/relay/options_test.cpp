/*
 * Runs parseOptions on made-up command lines and compares the config it builds, or the error it
 * gives, with what is expected. The environment is passed in as a function from a variable's name
 * to its value, so the real one plays no part. Many cases build on base(), a complete valid
 * command line, and add just the options they are about. canonicalPublicUrl has its own table of
 * accepted and refused URLs.
 */
#include "relay/options.h"

#include <gtest/gtest.h>

namespace mervanto::relay {
namespace {

// An empty string stands for a variable that is not set, whatever name is asked for.
std::string noEnv(const char*) { return ""; }

// A case that needs a working --smtp cannot start from here: --mail-dir is already given and the
// two exclude each other, so it spells out its whole command line.
std::vector<std::string> base(std::vector<std::string> more = {}) {
  std::vector<std::string> a = {
      "--public-url", "https://relay.example.com", "--data", "/srv/d", "--mail-dir", "/srv/m"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST(RelayOptions, DefaultsAndGivenValues) {
  auto d = parseOptions(base(), noEnv);
  // ASSERT, since the lines below read through d and a failed parse has no config. Later parts of
  // this test check further defaults on the same d.
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->config.listenHost, "127.0.0.1");
  EXPECT_EQ(d->config.listenPort, 8443);
  // 2 GiB, 2147483648 bytes. The shift is done in int64_t because the result is one more than a
  // 32-bit int can hold.
  EXPECT_EQ(d->config.limits.maxFileBytes, int64_t{2} << 30);
  EXPECT_EQ(d->config.limits.maxTtlHours, 168);
  EXPECT_EQ(d->config.limits.maxDownloads, 10);
  EXPECT_EQ(d->config.limits.defaultTtlHours, 24);
  EXPECT_EQ(d->config.limits.defaultDownloads, 1);
  EXPECT_EQ(d->config.mailFrom, "Mervanto <noreply@relay.example.com>");

  // A value may be the next argument or follow an equals sign. The brackets only set the IPv6
  // address apart from the port and are not kept in listenHost. The default of 2 downloads stays
  // within the given maximum of 3.
  auto g = parseOptions(base({"--listen=[::1]:9000", "--max-file-bytes", "5000", "--max-downloads",
                              "3", "--default-downloads=2"}),
                        noEnv);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->config.listenHost, "::1");
  EXPECT_EQ(g->config.listenPort, 9000);
  EXPECT_EQ(g->config.limits.maxFileBytes, 5000);
  EXPECT_EQ(g->config.limits.defaultDownloads, 2);

  // The environment function answers to exactly one name, so a password looked up under another
  // would leave smtpPassword empty and fail the check below.
  auto smtp = parseOptions(
      {"--public-url", "https://r.example", "--data", "d", "--smtp",
       "smtps://mailer@mail.example:465", "--mail-from", "relay@r.example"},
      [](const char* n) { return std::string(n) == "MERVANTO_RELAY_SMTP_PASSWORD" ? "pw" : ""; });
  ASSERT_TRUE(smtp) << smtp.error().message();
  EXPECT_EQ(smtp->config.smtpPassword, "pw");
  // --help alone must parse, although --public-url, --data and a mail choice are otherwise
  // required.
  EXPECT_TRUE(parseOptions({"--help"}, noEnv)->help);

  EXPECT_EQ(d->config.database, "");  // relay.db under --data
  EXPECT_EQ(d->config.metricsHost, "");
  auto pg = parseOptions(base({"--database", "postgresql://relay@db.internal:5433/relay",
                               "--metrics-listen", "10.0.0.5:9100"}),
                         [](const char* n) {
                           return std::string(n) == "MERVANTO_RELAY_DATABASE_PASSWORD" ? "pw" : "";
                         });
  ASSERT_TRUE(pg) << pg.error().message();
  EXPECT_EQ(pg->config.database, "postgresql://relay@db.internal:5433/relay");
  EXPECT_EQ(pg->config.databasePassword, "pw");
  EXPECT_EQ(pg->config.metricsHost, "10.0.0.5");
  EXPECT_EQ(pg->config.metricsPort, 9100);

  EXPECT_TRUE(d->config.trustedProxies.empty());
  // A repeated option adds to the list instead of replacing it. The first address checked matches
  // because /8 compares just the leading 8 bits, the 10. The IPv6 loopback address, given without
  // a range, does not bring in the IPv4 one.
  auto proxied =
      parseOptions(base({"--trusted-proxy", "10.0.0.0/8", "--trusted-proxy=::1"}), noEnv);
  ASSERT_TRUE(proxied) << proxied.error().message();
  EXPECT_TRUE(proxied->config.trustedProxies.trusts("10.1.2.3")) << "every value is kept";
  EXPECT_TRUE(proxied->config.trustedProxies.trusts("::1"));
  EXPECT_FALSE(proxied->config.trustedProxies.trusts("127.0.0.1"));
  EXPECT_FALSE(proxied->config.proxyProtocol);
  auto balanced = parseOptions(base({"--proxy-protocol", "--trusted-proxy", "10.0.0.0/8"}), noEnv);
  ASSERT_TRUE(balanced) << balanced.error().message();
  EXPECT_TRUE(balanced->config.proxyProtocol);
  EXPECT_EQ(d->config.logFormat, LogFormat::text);
  EXPECT_EQ(parseOptions(base({"--log-format=json"}), noEnv)->config.logFormat, LogFormat::json);
  EXPECT_TRUE(d->config.allowEmailDomains.empty());
  auto team = parseOptions(
      base({"--allow-email-domain", "Example.COM", "--allow-email-domain=lab.example.org"}), noEnv);
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ(team->config.allowEmailDomains,
            (std::vector<std::string>{"example.com", "lab.example.org"}));
}

TEST(RelayOptions, ErrorsAreOneClearLine) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The messages are compared whole, so rewording one in the parser means changing it here.
  // Defaults are checked against maximums that were not given: 11 downloads exceed the built-in
  // 10, and 200 hours the built-in 168. The upper bounds are 2^50 = 1125899906842624 bytes and 100
  // * 365.25 * 24 = 876600 hours. Giving both mail options and giving neither end in the same
  // message.
  const Case cases[] = {
      {{"--data", "d", "--mail-dir", "m"}, "--public-url is required; see --help"},
      {{"--public-url", "https://r", "--mail-dir", "m"}, "--data is required; see --help"},
      {base({"--bogus", "1"}), "unknown option --bogus; see --help"},
      {base({"stray"}), "unexpected argument \"stray\"; see --help"},
      {base({"--listen"}), "--listen needs a value"},
      {base({"--listen", "8443"}), "--listen must be HOST:PORT, like 127.0.0.1:8443, not \"8443\""},
      {base({"--listen", "h:99999"}),
       "--listen must be HOST:PORT with a port from 0 to 65535, not \"h:99999\""},
      {base({"--max-ttl-hours", "0"}),
       "--max-ttl-hours must be a whole number of at least 1, not \"0\""},
      {base({"--max-downloads", "ten"}),
       "--max-downloads must be a whole number of at least 1, not \"ten\""},
      {base({"--default-downloads", "11"}),
       "--default-downloads (11) is above --max-downloads (10)"},
      {base({"--default-ttl-hours", "200"}),
       "--default-ttl-hours (200) is above --max-ttl-hours (168)"},
      // Near the 64-bit limit a size or a lifetime in seconds would overflow.
      {base({"--max-file-bytes", "9223372036854775807"}),
       "--max-file-bytes must be at most 1125899906842624 (1 PiB)"},
      {base({"--max-ttl-hours", "9223372036854775807"}),
       "--max-ttl-hours and --default-ttl-hours must be at most 876600 (100 years)"},
      {base({"--tls-cert", "c.pem"}), "--tls-cert and --tls-key go together"},
      {base({"--smtp", "smtp://m"}),
       "give exactly one of --mail-dir DIR or --smtp URL; see --help"},
      {{"--public-url", "https://r", "--data", "d"},
       "give exactly one of --mail-dir DIR or --smtp URL; see --help"},
      {{"--public-url", "https://r", "--data", "d", "--smtp", "http://m", "--mail-from", "a@b"},
       "--smtp must be an smtp:// or smtps:// URL"},
      {{"--public-url", "https://r", "--data", "d", "--smtp", "smtp://u:secret@m", "--mail-from",
        "a@b"},
       "put the SMTP password in MERVANTO_RELAY_SMTP_PASSWORD, not in --smtp"},
      {{"--public-url", "https://r", "--data", "d", "--smtp", "smtp://m"},
       "--smtp needs --mail-from ADDR"},
      {base({"--database", "mysql://db/relay"}),
       "--database must be sqlite:PATH or a postgresql:// URL, not \"mysql://db/relay\""},
      {base({"--database", "sqlite:"}),
       "--database sqlite: needs a file, like sqlite:/var/lib/relay.db"},
      {base({"--database", "postgresql://relay:secret@db/relay"}),
       "put the database password in MERVANTO_RELAY_DATABASE_PASSWORD or a pgpass file, not in "
       "--database"},
      {base({"--database", "postgresql://relay@db/relay?password=secret"}),
       "put the database password in MERVANTO_RELAY_DATABASE_PASSWORD or a pgpass file, not in "
       "--database"},
      {base({"--trusted-proxy", "10.0.0.0/8", "--trusted-proxy", "nginx"}),
       "--trusted-proxy \"nginx\" is not an IP address or ADDRESS/BITS range"},
      {base({"--proxy-protocol"}),
       "--proxy-protocol needs --trusted-proxy with the addresses of the balancers that send the "
       "header"},
      {base({"--proxy-protocol=yes", "--trusted-proxy", "10.0.0.0/8"}),
       "--proxy-protocol takes no value"},
      {base({"--allow-email-domain", "@example.com"}),
       "--allow-email-domain must be a domain like example.com, not \"@example.com\""},
      {base({"--log-format", "xml"}), "--log-format must be text or json, not \"xml\""},
      {base({"--allow-email-domain", ""}),
       "--allow-email-domain must be a domain like example.com, not \"\""},
      {base({"--metrics-listen", "9100"}),
       "--metrics-listen must be HOST:PORT, like 127.0.0.1:8443, not \"9100\""},
  };
  for (const Case& c : cases) {
    auto r = parseOptions(c.args, noEnv);
    // ASSERT ends the whole test at the first case that parses, because r then has no error to
    // read; a wrong message lets the loop go on.
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(RelayOptions, PublicUrlIsWhatClientsSign) {
  struct Case {
    const char* given;
    const char* canonical;  // empty: refused
  };
  // Accepted URLs come out in one spelling: scheme and host in lower case, outer spaces and a
  // trailing slash dropped, a port kept. A path, a query, a user name, another scheme or none at
  // all is refused, not trimmed off.
  const Case cases[] = {
      {"https://Relay.Example.COM/", "https://relay.example.com"},
      {"HTTPS://relay.example.com:8443", "https://relay.example.com:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost", "http://localhost"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"  https://r.example  ", "https://r.example"},
      {"http://relay.example.com", ""},  // clients refuse plain HTTP elsewhere
      {"https://relay.example.com/mervanto", ""},
      {"https://relay.example.com?x=1", ""},
      {"https://user@relay.example.com", ""},
      {"ftp://relay.example.com", ""},
      {"relay.example.com", ""},
  };
  for (const Case& c : cases) {
    auto r = canonicalPublicUrl(c.given);
    // Reads the first character: an empty canonical has only its closing zero byte, so the case
    // takes the refusal branch.
    if (*c.canonical) {
      ASSERT_TRUE(r) << c.given << ": " << r.error().message();
      EXPECT_EQ(*r, c.canonical) << c.given;
    } else {
      EXPECT_FALSE(r) << c.given;
    }
  }
}

}  // namespace
}  // namespace mervanto::relay

namespace mervanto::relay {
namespace {

TEST(RelayOptions, AnS3StoreTakesItsKeysFromTheEnvironmentAndItsLimitsFromOptions) {
  auto keys = [](const char* n) {
    std::string name = n;
    return name == "MERVANTO_RELAY_S3_ACCESS_KEY"   ? std::string("AK")
           : name == "MERVANTO_RELAY_S3_SECRET_KEY" ? std::string("SK")
                                                    : std::string();
  };
  // Keys in the environment do not select S3 by themselves; s3 stays unset until --blobs asks for
  // it.
  auto folder = parseOptions(base(), keys);
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->config.s3);

  // 33554432 bytes are the 32 << 20 checked below. --s3-timeout sets the stall limit alone: the
  // connect limit is still 5 seconds though 30 were given.
  auto s3 = parseOptions(base({"--blobs", "s3://relay-files/eu?endpoint=https://s3.example.com",
                               "--s3-part-bytes", "33554432", "--s3-timeout", "30",
                               "--s3-orphan-grace", "600", "--s3-abandon-after", "7200"}),
                         keys);
  ASSERT_TRUE(s3) << s3.error().message();
  ASSERT_TRUE(s3->config.s3);
  const S3Settings& s = *s3->config.s3;
  EXPECT_EQ(s.location.bucket, "relay-files");
  // The prefix is eu in the URL; the closing slash is added in parsing.
  EXPECT_EQ(s.location.prefix, "eu/");
  EXPECT_EQ(s.credentials.accessKey, "AK");
  EXPECT_EQ(s.partBytes, 32 << 20);
  EXPECT_EQ(s.timeouts.stall, std::chrono::seconds(30));
  EXPECT_EQ(s.timeouts.connect, std::chrono::seconds(5));
  EXPECT_EQ(s.orphanGrace, std::chrono::seconds(600));
  EXPECT_EQ(s.abandonAfter, std::chrono::seconds(7200));
  auto defaults =
      parseOptions(base({"--blobs", "s3://relay-files?endpoint=http://127.0.0.1:7480"}), keys);
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(defaults->config.s3->partBytes, 16 << 20);
  EXPECT_EQ(defaults->config.s3->abandonAfter, std::chrono::seconds(0));  // from the limits
  EXPECT_EQ(defaults->config.s3->orphanGrace, std::chrono::seconds(0));   // as abandonAfter

  struct Bad {
    std::vector<std::string> args;
    const char* says;
  };
  const std::string store = "s3://relay-files?endpoint=http://127.0.0.1:7480";
  // Part sizes have a floor of 8 MiB and a ceiling of 64 MiB: 1048576 is 1 MiB, too small, and
  // 134217728 is 128 MiB, too large. The second case is refused for the missing --blobs, not for
  // its size of 8 MiB.
  for (const Bad& b : {Bad{{"--blobs", store}, "MERVANTO_RELAY_S3_ACCESS_KEY"},
                       Bad{{"--s3-part-bytes", "8388608"}, "needs --blobs"},
                       Bad{{"--blobs", store, "--s3-part-bytes", "1048576"}, "8 MiB"},
                       Bad{{"--blobs", store, "--s3-part-bytes", "134217728"}, "64 MiB"},
                       Bad{{"--blobs", "/srv/files"}, "s3://BUCKET"}}) {
    // Compared as std::string, so by content and not by pointer. Just the case about the missing
    // key runs without keys; elsewhere their absence could hide the error being tested.
    bool withKeys = b.says != std::string("MERVANTO_RELAY_S3_ACCESS_KEY");
    auto r = parseOptions(base(b.args), withKeys ? std::function<std::string(const char*)>(keys)
                                                 : std::function<std::string(const char*)>(noEnv));
    ASSERT_FALSE(r) << b.args[0];
    EXPECT_NE(r.error().message().find(b.says), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace mervanto::relay
