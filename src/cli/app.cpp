#include "cli/app.h"

#include <optional>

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

namespace {

// A command line for the next step on a server: the --server option is
// spelled out unless it is the default, where a bare command would go.
std::string commandOn(std::string_view server, std::string_view command) {
  if (server == kDefaultServer) return fmt::format("`mervanto {}`", command);
  return fmt::format("`mervanto --server {} {}`", server, command);
}

// Both ways to get an account on a server onto this computer: a new one,
// or one made on another computer.
std::string accountSteps(std::string_view server) {
  return fmt::format("run {} first, or {} if you have one on another computer",
                     commandOn(server, "register --email EMAIL --key KEY"),
                     commandOn(server, "login --email EMAIL --key KEY"));
}

// The server a printed link names ("https://host/f/ID"), when it names one.
std::optional<std::string> serverOfLink(std::string_view link) {
  std::string_view text = trimSpace(link);
  std::size_t at = text.rfind("/f/");
  if (at == std::string_view::npos) return std::nullopt;
  auto server = normalizeServer(text.substr(0, at));
  if (!server) return std::nullopt;
  return *server;
}

}  // namespace

Result<> App::requireAccount() const {
  if (cfg.Email.empty() || cfg.Fingerprint.empty())
    return fail("no account set up here yet; {}", accountSteps(server));
  // An account stored without a server is accepted on any server.
  if (!cfg.Server.empty() && cfg.Server != server) {
    return fail("your account is on {}, not {}; to use an account on {} here instead, run {}",
                cfg.Server, server, server,
                commandOn(server, fmt::format("login --email {} --key KEY", cfg.Email)));
  }
  return {};
}

Result<> App::requireLinkServer(std::string_view link) const {
  auto linked = serverOfLink(link);
  if (!linked || *linked == server) return {};
  if (cfg.Email.empty() || cfg.Fingerprint.empty()) {
    return fail("the link is for {} and no account is set up here yet; {}", *linked,
                accountSteps(*linked));
  }
  return fail("the link is for {}, but your account is on {}; to open it, sign in to your "
              "account there with {}",
              *linked, cfg.Server.empty() ? server : cfg.Server,
              commandOn(*linked, fmt::format("login --email {} --key KEY", cfg.Email)));
}

Result<keyReply> App::fetchKey(std::string_view email) {
  keyReply reply;
  auto got = client->call("GET", "/api/users/" + pathEscape(email) + "/key", std::nullopt,
                          into(reply));
  if (!got) return Unexpected(got.error());
  return reply;
}

}  // namespace mervanto
