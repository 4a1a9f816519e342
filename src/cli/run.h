#pragma once
// The entry's work: the global option, the command words and the helpers
// every command uses to read its arguments.
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/flags.h"

namespace mervanto {

// Runs one command line (without the program's name), writing normal output
// to out. Errors come back for the entry to report.
Result<> run(std::span<const std::string> args, std::ostream& out);

// Deletes "<running program>.old", which an install may have left while the
// old copy was still running. Failures are ignored.
void cleanupOldExecutable();

// Parses a command's options wherever they stand among its positional
// arguments and returns those in order. A lone "--" shields only the one
// argument after it. Parser errors come back as usage errors.
Result<std::vector<std::string>> parseArgs(FlagSet& flags, std::span<const std::string> args);

// A usage error "expected <what>" unless exactly one positional argument.
Result<> requireArgs(const std::vector<std::string>& positional, std::string_view what);

// The variable's value without surrounding white space, or fallback when
// that leaves nothing.
std::string envOr(const char* name, std::string_view fallback);

// The text printed by "help" and by a bare invocation.
std::string usageText();

// One line of the usage text: a command's synopsis and what it does.
struct UsageEntry {
  std::string synopsis;
  std::string description;
};

// The usage text's entries for a command ("send", "key rotate", or "key" for
// the whole group), in the order the text lists them.
std::vector<UsageEntry> usageEntries(std::string_view words);

// Every command the usage text lists ("install", ..., "key rotate", ...), in
// its order.
std::vector<std::string> usageCommands();

// The options the command ("send", "key rotate") declares, as its own parser
// reports them when asked for help; nullopt for words that name no command
// with options of its own ("version", "key", unknown words).
std::optional<std::vector<FlagInfo>> commandFlags(std::string_view words);

// The global options, which stand before the command word.
std::vector<FlagInfo> globalFlags();

}  // namespace mervanto
