/*
 * Turns the command line into a RelayConfig, stopping at the first problem with an error message.
 * parseOptions works in two passes: it collects the arguments into a map from name to last value,
 * plus lists for options that may repeat, then checks those values group by group and copies them
 * into the config. The helpers each check one kind of value and return a Result, whose error
 * parseOptions passes on. Options that are absent leave the config's defaults alone, so limits
 * that depend on each other are compared only at the end, once given and default values are both
 * in place.
 */
#include "relay/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "core/ip.h"
#include "core/text.h"
#include "core/url.h"
#include "relay/store/postgres.h"

namespace mervanto::relay {

// The defaults quoted in this text are plain words, not taken from RelayConfig, and the option
// names are listed again in parseOptions. A change to an option or a default has to be made in
// each place.
const char* const kUsage =
    R"(Usage: mervanto-relay --public-url URL --data DIR (--mail-dir DIR | --smtp URL --mail-from ADDR) [options]
       mervanto-relay admin VERB ... (accounts and files; see admin --help)

Runs a Mervanto relay: accounts, keys and encrypted files for a team.

Required:
  --public-url URL         the address clients use, like https://relay.example.com
                           (signed in every sign-in, and the base of file links)
  --data DIR               folder for the database and the stored files
  --mail-dir DIR           write each outgoing mail as a file in DIR, or
  --smtp URL               send mail through smtp://host:port or smtps://host:port
                           (a user name may be in the URL; the password is read
                           from MERVANTO_RELAY_SMTP_PASSWORD)
  --mail-from ADDR         the From address of mails (needed with --smtp)

Options:
  --listen HOST:PORT       address to listen on (default 127.0.0.1:8443)
  --database URL           where the records are kept: sqlite:PATH (default
                           DIR/relay.db under --data) or postgresql://USER@HOST/DB
                           for several relays serving as one (the password is
                           read from MERVANTO_RELAY_DATABASE_PASSWORD or a
                           pgpass file)
  --database-connections N
                           connections to the database (default: as --threads),
                           and one more for the relay's locks
  --blobs s3://BUCKET[/PREFIX]?endpoint=URL[&region=R]
                           keep the files' bytes in an S3-compatible object store
                           (path-style URLs; region defaults to us-east-1) instead
                           of under --data; the keys are read from
                           MERVANTO_RELAY_S3_ACCESS_KEY and
                           MERVANTO_RELAY_S3_SECRET_KEY, or from --s3-credentials
  --s3-credentials FILE    read the store's keys from FILE: lines
                           "access_key = ..." and "secret_key = ..."
  --s3-part-bytes N        uploads go to the store in parts of N bytes, 8 to 64 MiB,
                           one part held in memory per upload (default 16777216)
  --s3-timeout SECONDS     a request to the store fails after this long without a
                           byte moving, and connecting may take at most 5 s of it
                           (default 15)
  --s3-orphan-grace SECONDS
                           objects no file names are removed once this old
                           (default: as --s3-abandon-after)
  --s3-abandon-after SECONDS
                           unfinished multipart uploads this old are aborted
                           (default: the longest an upload may take)
  --metrics-listen HOST:PORT
                           serve Prometheus metrics at /metrics on this address
  --tls-cert FILE          serve HTTPS with this certificate chain (PEM)
  --tls-key FILE           and this private key (PEM)
  --max-file-bytes N       largest file accepted (default 2147483648)
  --max-ttl-hours N        longest lifetime of a file (default 168)
  --max-downloads N        most downloads of a file (default 10)
  --default-ttl-hours N    lifetime when the sender gives none (default 24)
  --default-downloads N    downloads when the sender gives none (default 1)
  --threads N              requests served at once (default 32)
  --max-connections N      open connections at once (default 4096)
  --max-connections-per-address N
                           open connections from one client address (default 128)
  --account-bytes N        most bytes one account may have stored (default 21474836480)
  --account-files N        most files one account may have stored (default 1000)
  --reserve-bytes N        free disk space uploads leave alone (default 1073741824)
  --register-limit N       registrations per email per hour (default 5)
  --register-address-limit N
                           registrations per client address per hour (default 30)
  --challenge-limit N      sign-in challenges per email per minute (default 30)
  --challenge-address-limit N
                           sign-in challenges per client address per minute (default 300)
  --trusted-proxy CIDR     a reverse proxy in front of the relay, like 127.0.0.1 or
                           10.0.0.0/8 (repeatable): for its connections the client
                           is the right-most X-Forwarded-For address that is not a
                           trusted proxy; other clients' X-Forwarded-For is ignored
  --proxy-protocol         every connection starts with a PROXY protocol header (v1
                           or v2) naming the client, from a --trusted-proxy (a TCP
                           load balancer); other connections are closed
  --log-format FORMAT      text (the default: one line per event, for people and
                           the journal) or json (one JSON object per line)
  --allow-email-domain DOMAIN
                           register only addresses at DOMAIN (repeatable; by
                           default any address may register)
  --help                   show this help
  --version                show the version
)";

namespace {

// 2^50 bytes, or 1125899906842624. The headroom below the int64_t limit lets longestUpload in
// relay.cpp add its form overhead to the file size without overflow.
constexpr int64_t kMostFileBytes = int64_t{1} << 50;
// 8766 is the hours in an average year of 365.25 days, so the cap is 876600 hours. As seconds that
// is 3155760000, too much for 32 bits but small for int64_t.
constexpr int64_t kMostTtlHours = 100 * 8766;

// Callers rely on a success being 1 or more: zero can then stand for "not given" elsewhere. The
// name is passed without its dashes and only serves the error message.
Result<int64_t> positive(const std::string& name, const std::string& value) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // from_chars stops at the first character that is no digit, so "10x" parses as 10 and is caught
  // only by comparing end with the end of the value. An empty value, a leading space or a plus
  // sign gives an error code, as does a number beyond 64 bits.
  if (ec != std::errc() || end != value.data() + value.size() || n < 1) {
    return fail("--{} must be a whole number of at least 1, not {:?}", name, value);
  }
  return n;
}

// Splits HOST:PORT for both --listen and --metrics-listen. The host is not resolved or checked
// here beyond being non-empty.
Result<> splitListen(const std::string& option, const std::string& value, std::string& hostOut,
                     int& portOut) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:8443" splits
  // into "[::1]" and "8443". A colon at position 0 means the host is missing.
  auto colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return fail("--{} must be HOST:PORT, like 127.0.0.1:8443, not {:?}", option, value);
  }
  // The brackets only mark off an IPv6 host from its port, so the config keeps "::1";
  // Relay::startupLine puts them back for display. The size test leaves a bare "[]" as it is.
  std::string host = value.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string port = value.substr(colon + 1);
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // An empty port, as in "localhost:", fails with an error code. Port 0 is accepted: Relay::open
  // asks the server for its port after opening it and reports that one.
  if (ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return fail("--{} must be HOST:PORT with a port from 0 to 65535, not {:?}", option, value);
  }
  // Written only after both halves have passed, so a failure leaves the caller's defaults
  // unchanged.
  hostOut = host;
  portOut = p;
  return {};
}

// A domain as it follows the @ of a canonical address: lower case, letters,
// digits, dots and dashes.
Result<std::string> emailDomain(const std::string& value) {
  std::string d = asciiLower(value);
  // The empty test must come first, because front() and back() are undefined on an empty string.
  bool ok = !d.empty() && d.front() != '.' && d.back() != '.' && d.front() != '-';
  for (char ch : d) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // bytes outside ASCII.
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-') ok = false;
  }
  // The message quotes the value as typed, not the lower-cased copy.
  if (!ok) return fail("--allow-email-domain must be a domain like example.com, not {:?}", value);
  return d;
}

}  // namespace

// The map is not const because operator[] is used to read it, which adds an empty entry for a
// missing name. An empty optional is a success too: it makes openBlobStore choose the folder under
// the data directory.
Result<std::optional<S3Settings>> s3Settings(
    std::map<std::string, std::string>& given,
    const std::function<std::string(const char*)>& getenv) {
  auto has = [&](const char* n) { return given.count(n) > 0; };
  if (!has("blobs")) {
    // Without --blobs these options would have no effect, so giving one is an error rather than
    // being silently ignored.
    for (const char* n :
         {"s3-credentials", "s3-part-bytes", "s3-timeout", "s3-orphan-grace", "s3-abandon-after"}) {
      if (has(n)) return fail("--{} needs --blobs s3://...", n);
    }
    return std::nullopt;
  }
  S3Settings s;
  auto location = parseS3Location(given["blobs"]);
  if (!location) return fail(location.error());
  s.location = std::move(*location);
  // Called whether or not --s3-credentials was given; without it the first argument is an empty
  // string. From here on the map has an "s3-credentials" entry either way, so has() no longer
  // tells whether the user gave it.
  auto keys = loadS3Credentials(given["s3-credentials"], getenv);
  if (!keys) return fail(keys.error());
  s.credentials = std::move(*keys);
  if (has("s3-part-bytes")) {
    auto n = positive("s3-part-bytes", given["s3-part-bytes"]);
    if (!n) return fail(n.error());
    if (*n < kMinPartBytes || *n > kMaxPartBytes) {
      return fail("--s3-part-bytes must be from {} (8 MiB) to {} (64 MiB)", kMinPartBytes,
                  kMaxPartBytes);
    }
    s.partBytes = *n;
  }
  // One option sets two limits: 15 gives a stall limit of 15 s and a connect limit of 5 s, while 3
  // gives 3 s for both. Without the option both keep the defaults of S3Settings.
  if (has("s3-timeout")) {
    auto n = positive("s3-timeout", given["s3-timeout"]);
    if (!n) return fail(n.error());
    if (*n > 3600) return fail("--s3-timeout must be at most 3600 seconds");
    s.timeouts.stall = std::chrono::seconds(*n);
    s.timeouts.connect = std::chrono::seconds(std::min<int64_t>(*n, 5));
  }
  // Each name is paired with the field it fills. positive() rules out zero, which matters for
  // abandonAfter: openBlobStore takes a zero there as unset and puts the longest possible upload
  // time in its place.
  for (auto [name, field] : {std::pair{"s3-orphan-grace", &s.orphanGrace},
                             std::pair{"s3-abandon-after", &s.abandonAfter}}) {
    if (!has(name)) continue;
    auto n = positive(name, given[name]);
    if (!n) return fail(n.error());
    *field = std::chrono::seconds(*n);
  }
  return s;
}

Result<> checkDatabase(const std::string& value) {
  // rfind with position 0 only tries a match at the start, so it is a prefix test. openDatabase
  // and openConnections use the same test and cut the same 7 characters to get the path.
  if (value.rfind("sqlite:", 0) == 0) {
    if (value.size() == 7)
      return fail("--database sqlite: needs a file, like sqlite:/var/lib/relay.db");
    return {};
  }
  // Whatever lacks the sqlite: prefix is judged as a PostgreSQL URL, so a bare file path gets its
  // error from there.
  return checkPostgresUrl(value);
}

Result<std::string> canonicalPublicUrl(const std::string& url) {
  std::string s(trimSpace(url));
  while (!s.empty() && s.back() == '/') s.pop_back();
  auto u = parseURL(s);
  // The test of u itself has to stay first, as the others dereference it. A user name is refused
  // along with a path, query or fragment, because the result is rebuilt from scheme and host alone
  // and would silently drop them.
  if (!u || u->host.empty() || !u->path.empty() || !u->rawQuery.empty() || !u->fragment.empty() ||
      u->hasUser || (u->scheme != "https" && u->scheme != "http")) {
    return fail("--public-url must be http(s)://HOST[:PORT] with no path, not {:?}", url);
  }
  // Clients refuse plain HTTP except on this machine; a relay announcing
  // such an address could never be used.
  if (u->scheme == "http" && !isLoopbackHost(asciiLower(u->hostname()))) {
    return fail("--public-url must use https:// (plain http:// is only for localhost)");
  }
  return u->scheme + "://" + asciiLower(u->host);
}

Result<ParsedOptions> parseOptions(const std::vector<std::string>& args,
                                   const std::function<std::string(const char*)>& getenv) {
  // Names without their dashes. An option that is not listed here or in kSwitches is refused as
  // unknown, even if code further down looks for it.
  static const std::vector<std::string> kNames = {"listen",
                                                  "public-url",
                                                  "data",
                                                  "mail-dir",
                                                  "smtp",
                                                  "mail-from",
                                                  "tls-cert",
                                                  "tls-key",
                                                  "max-file-bytes",
                                                  "max-ttl-hours",
                                                  "max-downloads",
                                                  "default-ttl-hours",
                                                  "default-downloads",
                                                  "threads",
                                                  "account-bytes",
                                                  "account-files",
                                                  "reserve-bytes",
                                                  "register-limit",
                                                  "register-address-limit",
                                                  "challenge-limit",
                                                  "challenge-address-limit",
                                                  "max-connections",
                                                  "max-connections-per-address",
                                                  "database",
                                                  "metrics-listen",
                                                  "trusted-proxy",
                                                  "allow-email-domain",
                                                  "database-connections",
                                                  "blobs",
                                                  "s3-credentials",
                                                  "s3-part-bytes",
                                                  "s3-timeout",
                                                  "s3-orphan-grace",
                                                  "s3-abandon-after",
                                                  "log-format"};
  // Options that take no value.
  static const std::vector<std::string> kSwitches = {"proxy-protocol"};
  ParsedOptions out;
  std::map<std::string, std::string> given;               // the last value of each
  std::map<std::string, std::vector<std::string>> every;  // for repeatable options
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // Returns at once, before the required options are checked, so --help works alone. The config
    // then holds only defaults, and callers must look at help and version before using it. An
    // invalid argument that stands earlier is still reported first.
    if (a == "--help" || a == "-h" || a == "-help") {
      out.help = true;
      return out;
    }
    if (a == "--version") {
      out.version = true;
      return out;
    }
    if (a.rfind("--", 0) != 0) return fail("unexpected argument {:?}; see --help", a);
    std::string name = a.substr(2), value;
    auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (std::find(kSwitches.begin(), kSwitches.end(), name) != kSwitches.end()) {
      if (eq != std::string::npos) return fail("--{} takes no value", name);
      // Only the presence of the key counts for a switch; has() reads it later.
      given[name] = "";
      continue;
    }
    if (std::find(kNames.begin(), kNames.end(), name) == kNames.end()) {
      return fail("unknown option --{}; see --help", name);
    }
    // The "--name value" form: the next argument is consumed whatever it looks like, and i moves
    // past it. "--threads -1" therefore gets as far as positive(), which refuses it.
    if (eq == std::string::npos) {
      if (i + 1 >= args.size()) return fail("--{} needs a value", name);
      value = args[++i];
    }
    // With "--threads 4 --threads 8" the map ends up with 8, while the list in every keeps both
    // values in order.
    given[name] = value;
    every[name].push_back(value);
  }

  RelayConfig& c = out.config;
  // Ask has() before reading given[...] for the same name: operator[] inserts an empty entry,
  // after which has() is true.
  auto has = [&](const char* n) { return given.count(n) > 0; };
  if (!has("public-url")) return fail("--public-url is required; see --help");
  if (!has("data")) return fail("--data is required; see --help");
  auto url = canonicalPublicUrl(given["public-url"]);
  if (!url) return fail(url.error());
  c.publicUrl = *url;
  c.dataDir = given["data"];
  if (has("listen")) {
    if (auto r = splitListen("listen", given["listen"], c.listenHost, c.listenPort); !r) {
      return fail(r.error());
    }
  }
  // metricsHost stays at its default without this option; Relay::open starts the metrics server
  // only when it is not empty.
  if (has("metrics-listen")) {
    auto r = splitListen("metrics-listen", given["metrics-listen"], c.metricsHost, c.metricsPort);
    if (!r) return fail(r.error());
  }
  // The password variable is read only when --database is given. Otherwise c.database keeps its
  // default, and an empty one means relay.db in the data folder.
  if (has("database")) {
    if (auto r = checkDatabase(given["database"]); !r) return fail(r.error());
    c.database = given["database"];
    c.databasePassword = getenv("MERVANTO_RELAY_DATABASE_PASSWORD");
  }
  auto s3 = s3Settings(given, getenv);
  if (!s3) return fail(s3.error());
  c.s3 = std::move(*s3);
  // Equal answers mean that both were given or neither was, so one comparison covers both
  // mistakes.
  if (has("mail-dir") == has("smtp")) {
    return fail("give exactly one of --mail-dir DIR or --smtp URL; see --help");
  }
  if (has("mail-dir")) c.mailDir = given["mail-dir"];
  if (has("smtp")) {
    c.smtpUrl = given["smtp"];
    if (c.smtpUrl.rfind("smtp://", 0) != 0 && c.smtpUrl.rfind("smtps://", 0) != 0) {
      return fail("--smtp must be an smtp:// or smtps:// URL");
    }
    auto at = c.smtpUrl.find('@');
    auto userinfo = c.smtpUrl.substr(0, at == std::string::npos ? 0 : at);
    if (userinfo.find(':', userinfo.find("://") + 3) != std::string::npos) {
      return fail("put the SMTP password in MERVANTO_RELAY_SMTP_PASSWORD, not in --smtp");
    }
    if (!has("mail-from")) return fail("--smtp needs --mail-from ADDR");
    c.smtpPassword = getenv("MERVANTO_RELAY_SMTP_PASSWORD");
  }
  if (has("mail-from")) {
    c.mailFrom = given["mail-from"];
    // A line break would end the From header early and turn the rest into further header lines.
    if (c.mailFrom.find_first_of("\r\n") != std::string::npos || c.mailFrom.empty()) {
      return fail("--mail-from must be one address on one line");
    }
  } else {
    c.mailFrom = "Mervanto <noreply@" + parseURL(c.publicUrl)->hostname() + ">";
  }
  // With no --trusted-proxy, every[...] creates an empty list and the loop does nothing. It has to
  // run before the --proxy-protocol check, which looks at the ranges collected here.
  for (const std::string& range : every["trusted-proxy"]) {
    auto r = http::parseAddressRange(range);
    if (!r) return fail(r.error());
    c.trustedProxies.add(*r);
  }
  c.proxyProtocol = has("proxy-protocol");
  // Anyone who can reach the port could otherwise name any client.
  if (c.proxyProtocol && c.trustedProxies.empty()) {
    return fail(
        "--proxy-protocol needs --trusted-proxy with the addresses of the balancers that "
        "send the header");
  }
  if (has("log-format")) {
    const std::string& f = given["log-format"];
    if (f != "text" && f != "json") return fail("--log-format must be text or json, not {:?}", f);
    c.logFormat = f == "json" ? LogFormat::json : LogFormat::text;
  }
  // One bad domain fails the whole command line. Without the option the list stays as the config
  // has it.
  for (const std::string& d : every["allow-email-domain"]) {
    auto domain = emailDomain(d);
    if (!domain) return fail(domain.error());
    c.allowEmailDomains.push_back(*domain);
  }
  if (has("tls-cert") != has("tls-key")) return fail("--tls-cert and --tls-key go together");
  // Without TLS options both reads give empty strings; Relay takes an empty tlsCert to mean plain
  // HTTP.
  c.tlsCert = given["tls-cert"];
  c.tlsKey = given["tls-key"];

  struct Numeric {
    const char* name;
    int64_t* field;
  };
  // These settings are narrowed to int below, so they are parsed into 64-bit locals first and
  // checked before the cast; a huge value is then refused instead of being cut down to a small
  // one. The locals start from the config's defaults, except databaseConnections, where 0 means
  // not given.
  int64_t threads = c.threads, databaseConnections = 0;
  int64_t maxConnections = c.maxConnections, perAddress = c.maxConnectionsPerAddress;
  for (Numeric n :
       {Numeric{"max-file-bytes", &c.limits.maxFileBytes},
        Numeric{"max-ttl-hours", &c.limits.maxTtlHours},
        Numeric{"max-downloads", &c.limits.maxDownloads},
        Numeric{"default-ttl-hours", &c.limits.defaultTtlHours},
        Numeric{"default-downloads", &c.limits.defaultDownloads}, Numeric{"threads", &threads},
        Numeric{"database-connections", &databaseConnections},
        Numeric{"max-connections", &maxConnections},
        Numeric{"max-connections-per-address", &perAddress},
        Numeric{"account-bytes", &c.quotas.accountBytes},
        Numeric{"account-files", &c.quotas.accountFiles},
        Numeric{"reserve-bytes", &c.quotas.reserveBytes},
        Numeric{"register-limit", &c.throttles.registerPerEmail},
        Numeric{"register-address-limit", &c.throttles.registerPerAddress},
        Numeric{"challenge-limit", &c.throttles.challengePerEmail},
        Numeric{"challenge-address-limit", &c.throttles.challengePerAddress}}) {
    // Skipping absent options keeps the default that the pointer's target already holds.
    if (!has(n.name)) continue;
    auto v = positive(n.name, given[n.name]);
    if (!v) return fail(v.error());
    *n.field = *v;
  }
  // Far past any real file or lifetime, and far enough from the 64-bit
  // limit that sizes with the form around them, and hours as seconds, stay
  // exact.
  if (c.limits.maxFileBytes > kMostFileBytes) {
    return fail("--max-file-bytes must be at most {} (1 PiB)", kMostFileBytes);
  }
  if (c.limits.maxTtlHours > kMostTtlHours || c.limits.defaultTtlHours > kMostTtlHours) {
    return fail("--max-ttl-hours and --default-ttl-hours must be at most {} (100 years)",
                kMostTtlHours);
  }
  if (threads > 1024) return fail("--threads must be at most 1024");
  c.threads = static_cast<int>(threads);
  // The fallback to the thread count needs no check of its own, since threads has already passed
  // the same limit of 1024.
  if (databaseConnections > 1024) return fail("--database-connections must be at most 1024");
  // A connection for each request served at once: none waits for another's.
  c.databaseConnections = static_cast<int>(databaseConnections ? databaseConnections : threads);
  if (maxConnections > 1000000 || perAddress > 1000000) {
    return fail("--max-connections and --max-connections-per-address must be at most 1000000");
  }
  c.maxConnections = static_cast<int>(maxConnections);
  c.maxConnectionsPerAddress = static_cast<int>(perAddress);
  // Compared after the loop so that the order of options does not matter and defaults take part.
  // With the documented default of 24 hours, "--max-ttl-hours 12" alone fails here;
  // --default-ttl-hours must be lowered with it.
  if (c.limits.defaultTtlHours > c.limits.maxTtlHours) {
    return fail("--default-ttl-hours ({}) is above --max-ttl-hours ({})", c.limits.defaultTtlHours,
                c.limits.maxTtlHours);
  }
  if (c.limits.defaultDownloads > c.limits.maxDownloads) {
    return fail("--default-downloads ({}) is above --max-downloads ({})", c.limits.defaultDownloads,
                c.limits.maxDownloads);
  }
  return out;
}

}  // namespace mervanto::relay
