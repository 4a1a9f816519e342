#include "cli/run.h"

#include <errno.h>
#include <stdlib.h>

#include <cstring>

#include "cli/app.h"
#include "cli/install.h"
#include "core/quote.h"
#include "core/text.h"
#include "core/version.h"
#include "platform/files.h"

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

}  // namespace

Result<> run(std::span<const std::string> args, std::ostream& out) {
  FlagSet global("mervanto");
  std::string& server = global.string("server", "", "Mervanto server URL");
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
    out << usageText();
    return {};
  }
  if (word == "version" || word == "--version") {
    out << "mervanto " << kVersion << "\n";
    return {};
  }
  if (word == "install") return runInstall(after, out);
  if (word == "uninstall") return runUninstall(after, out);

  // A bad server or configuration folder is reported even before an unknown
  // command word.
  auto app = newApp(server, out);
  if (!app) return fail(app.error());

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
  const char* v = ::getenv(name);
  std::string_view trimmed = v ? trimSpace(v) : std::string_view{};
  return std::string(trimmed.empty() ? fallback : trimmed);
}

}  // namespace mervanto
