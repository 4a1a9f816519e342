#include "cli/run.h"

#include <errno.h>

#include <cstring>
#include <sstream>

#include "cli/app.h"
#include "cli/commands/install.h"
#include "cli/help.h"
#include "core/quote.h"
#include "core/text.h"
#include "core/version.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/terminal.h"

namespace mervanto {
namespace {

using Handler = Result<> (App::*)(const Args&);

// Every command word that needs the application context, and its operation.
struct Command {
  std::string_view word;
  Handler handler;
};
constexpr Command kCommands[] = {
    {"register", &App::registerAccount},
    {"verify", &App::verify},
    {"login", &App::login},
    {"whoami", &App::whoami},
    {"send", &App::send},
    {"get", &App::get},
    {"inbox", &App::inbox},
    {"sent", &App::sent},
    {"revoke", &App::revoke},
    {"trust", &App::trust},
    {"untrust", &App::untrust},
};
constexpr Command kKeyCommands[] = {
    {"rotate", &App::rotateKey},
    {"refresh", &App::refreshKey},
};

// The options that stand before the command word.
struct GlobalOptions {
  std::string server;
  bool json = false;
  bool quiet = false;
};

void declareGlobalFlags(FlagSet& set, GlobalOptions& o) {
  set.stringVar(o.server, "server", "", "Mervanto server URL");
  set.boolVar(o.json, "json", false,
              "print results as JSON on standard output (also MERVANTO_JSON=1)");
  set.boolVar(o.quiet, "quiet", false,
              "show no progress line, and with --json no messages (also MERVANTO_QUIET=1)");
}

// An environment switch is on when set to anything but nothing or a false form.
bool envSwitch(const char* name) {
  std::string v = envOr(name, "");
  auto b = parseBoolean(v);
  return !v.empty() && (!b || *b);
}

// The options of the last command parser that was asked for help.
std::vector<FlagInfo>& lastHelpFlags() {
  static std::vector<FlagInfo> flags;
  return flags;
}

// Whether the command's arguments ask for its help page: "-h" or "-help"
// with one or two dashes (and any "=value") anywhere, except as the one
// argument a lone "--" shields. This catches every argument the command's
// parser would stop at for help, so no command starts work when asked for it.
bool asksForHelp(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      ++i;
      continue;
    }
    if (!a.starts_with('-')) continue;
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    a = a.substr(0, a.find('='));
    if (a == "h" || a == "help") return true;
  }
  return false;
}

// Progress lines go to standard error only when a person watches it there.
bool progressWanted(bool quiet) {
  if (quiet || envSwitch("MERVANTO_QUIET")) return false;
  if (environmentValue("TERM") == "dumb") return false;
  return stderrIsTerminal();
}

bool isEarlyWord(std::string_view a) { return a == "-h" || a == "--help" || a == "--version"; }

// Where the global options end: at "-h", "--help" or "--version" (which stay
// as the command word). The parser itself stops at the first non-option and
// after "--"; the value of --server is skipped so that it is never taken for
// one of those words.
size_t globalOptionsEnd(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (isEarlyWord(a)) return i;
    if (a == "--" || a.size() < 2 || a[0] != '-') break;
    i += (a == "-server" || a == "--server") ? 2 : 1;
  }
  return args.size();
}

// Where prose goes when results are JSON: standard error, or nowhere with --quiet.
std::ostream& nowhere() {
  static std::ostream sink(nullptr);
  return sink;
}

}  // namespace

std::vector<FlagInfo> globalFlags() {
  FlagSet set("mervanto");
  GlobalOptions o;
  declareGlobalFlags(set, o);
  return set.describe();
}

std::optional<std::vector<FlagInfo>> commandFlags(std::string_view words) {
  const Args ask{"--help"};
  std::ostringstream discard;
  Result<> r;
  if (words == "install") {
    r = runInstall(ask, discard);
  } else if (words == "uninstall") {
    r = runUninstall(ask, discard);
  } else {
    Handler handler = nullptr;
    for (const Command& c : kCommands) {
      if (c.word == words) handler = c.handler;
    }
    for (const Command& c : kKeyCommands) {
      if (words.starts_with("key ") && c.word == words.substr(4)) handler = c.handler;
    }
    if (!handler) return std::nullopt;
    // Every handler reads its arguments before anything else, so an
    // application without state is enough to hear its parser out.
    App bare(discard, store(""), GPG{});
    r = (bare.*handler)(ask);
  }
  if (r || !r.error().find(ErrorKind::help)) return std::nullopt;
  return lastHelpFlags();
}

Result<> run(std::span<const std::string> args, std::ostream& out) {
  FlagSet global("mervanto");
  GlobalOptions options;
  declareGlobalFlags(global, options);
  size_t end = globalOptionsEnd(args);
  auto rest = global.parse(args.first(end));
  if (!rest) return fail(Error::usage(rest.error().message()));
  rest->insert(rest->end(), args.begin() + static_cast<std::ptrdiff_t>(end), args.end());

  if (rest->empty()) {
    out << usageText();
    return {};
  }
  const std::string word = rest->front();
  const Args after(rest->begin() + 1, rest->end());

  // Answered before any stored state is read.
  if (word == "help" || word == "-h" || word == "--help") {
    // "help COMMAND" gives that command's page; anything else the usage text.
    if (auto doc = findCommand(after)) {
      out << helpPage(*doc);
    } else {
      out << usageText();
    }
    return {};
  }
  if (word == "version" || word == "--version") {
    out << "mervanto " << kVersion << "\n";
    return {};
  }
  if (asksForHelp(after)) {
    if (auto doc = findCommand(*rest)) {
      out << helpPage(*doc);
      return {};
    }
  }
  if (word == "install") return runInstall(after, out);
  if (word == "uninstall") return runUninstall(after, out);

  // A bad server or configuration folder is reported even before an unknown
  // command word.
  bool json = options.json || envSwitch("MERVANTO_JSON");
  auto app = newApp(options.server, json ? (options.quiet ? nowhere() : std::cerr) : out);
  if (!app) return fail(app.error());
  if (json) {
    app->data = &out;
    // Nobody answers questions in a script.
    app->interactive = [] { return false; };
  }
  app->progress = progressWanted(options.quiet);

  if (word == "key") {
    std::string_view sub = after.empty() ? "" : std::string_view(after.front());
    for (const Command& c : kKeyCommands) {
      if (c.word == sub) return (*app.*c.handler)(Args(after.begin() + 1, after.end()));
    }
    return fail(Error::usage(
        "unknown key command; try `mervanto key rotate --new KEY` or `mervanto key refresh`"));
  }
  for (const Command& c : kCommands) {
    if (c.word == word) return (*app.*c.handler)(after);
  }
  return fail(Error::usage(fmt::format("unknown command {}", quote(word))));
}

Result<> checkStandardOutput(std::ostream& out) {
  // A write that failed earlier left the stream bad; flushing it once more
  // retries what is still buffered, which tells why.
  const bool failedEarlier = !out.good();
  out.clear();
  errno = 0;
  out.flush();
  if (out && !failedEarlier) return {};
  int e = errno;
  if (e == 0) return fail("could not write to standard output");
  std::string why = std::strerror(e);
  if (!why.empty()) why[0] = asciiLower(why.substr(0, 1))[0];
  return fail("could not write to standard output: {}", why);
}

void cleanupOldExecutable() {
  auto exe = executablePath();
  if (exe) (void)removeFile(*exe + ".old");
}

Result<std::vector<std::string>> parseArgs(FlagSet& flags, std::span<const std::string> args) {
  // The set never prints: its messages come back only inside the error.
  std::vector<std::string> positional;
  for (;;) {
    auto rest = flags.parse(args);
    if (!rest && flags.helpRequested()) {
      lastHelpFlags() = flags.describe();
      return fail(Error(rest.error().message(), ErrorKind::help));
    }
    if (!rest) return fail(Error::usage(rest.error().message()));
    if (rest->empty()) return positional;
    positional.push_back(rest->front());
    // Resume after that argument, in the original list.
    args = args.last(rest->size() - 1);
  }
}

Result<> requireArgs(const std::vector<std::string>& positional, std::string_view what) {
  if (positional.size() != 1) return fail(Error::usage(fmt::format("expected {}", what)));
  return {};
}

std::string envOr(const char* name, std::string_view fallback) {
  std::optional<std::string> v = environmentValue(name);
  std::string_view trimmed = v ? trimSpace(*v) : std::string_view{};
  return std::string(trimmed.empty() ? fallback : trimmed);
}

}  // namespace mervanto
