#include "cli/app.h"

#include "cli/run.h"
#include "core/ip.h"
#include "core/json_write.h"
#include "core/quote.h"
#include "core/text.h"
#include "core/url.h"
#include "core/version.h"

namespace mervanto {

GPG newGPG() { return GPG{envOr("MERVANTO_GPG", "gpg")}; }

Result<std::string> normalizeServer(std::string_view address) {
  std::string_view trimmed = trimSpace(address);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  auto invalid = [&] { return fail("server URL {} is not valid", quote(address)); };

  auto u = parseURL(trimmed);
  // A port alone ("https://:443") names no host either.
  if (!u || u->hostname().empty()) return invalid();
  if (u->scheme != "https" && u->scheme != "http") return invalid();
  if (u->scheme == "http") {
    // Plain HTTP only where nothing leaves this computer.
    std::string host = u->hostname();
    auto ip = parseIP(host);
    bool local = host == "localhost" || (ip && isLoopback(*ip));
    if (!local) return fail("refusing to use plain HTTP for {}; use https://", host);
  }
  return asciiLower(u->scheme + "://" + u->host);
}

Result<App> newApp(std::string_view serverFlag, std::ostream& out) {
  auto dir = configDir();
  if (!dir) return fail(dir.error());
  App app(out, store(*dir), newGPG());
  if (auto r = app.store.secure(); !r) return fail(r.error());
  if (auto r = app.store.load(kConfigFile, app.cfg); !r) {
    return fail("could not read {}: {}", app.store.path(kConfigFile), r.error());
  }

  std::string address(serverFlag);
  if (address.empty()) address = envOr("MERVANTO_SERVER", "");
  if (address.empty()) address = app.cfg.Server;
  if (address.empty()) address = kDefaultServer;
  auto server = normalizeServer(address);
  if (!server) return fail(server.error());
  app.server = *server;
  app.client = newClient(app.server);
  return app;
}

void App::printJson(const Json& value) { *data << writeJsonIndented(value) << "\n"; }

Json rfc3339OrNull(const Time& t) { return t.isZero() ? Json(nullptr) : Json(t.rfc3339()); }

Result<> App::requireAccount() const {
  if (cfg.Email.empty() || cfg.Fingerprint.empty()) {
    return fail(
        "no account set up here yet; run `mervanto register --email EMAIL --key KEY` first");
  }
  // An account stored without a server is accepted on any server.
  if (!cfg.Server.empty() && cfg.Server != server) {
    return fail("your account is on {}, not {}", cfg.Server, server);
  }
  return {};
}

}  // namespace mervanto
