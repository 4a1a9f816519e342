#pragma once
// Help per command: its lines of the usage text, its options as its own
// parser declares them, and one example. Help pages and the shell
// completions are both made from this, so neither can drift from the parser.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/run.h"
#include "core/flags.h"

namespace mervanto {

struct CommandDoc {
  std::string words;              // "send", "key rotate", or "key" for the group
  std::vector<UsageEntry> usage;  // its synopses and descriptions
  std::vector<FlagInfo> flags;    // its options, in name order
  std::string example;            // one command line
};

// Every command of the usage text, in its order.
std::vector<CommandDoc> commandCatalog();

// The command named by the front of words ("key rotate" before "key"), or
// nullopt when they name none.
std::optional<CommandDoc> findCommand(std::span<const std::string> words);

// The page that `help COMMAND`, `COMMAND --help` and `COMMAND -h` print.
std::string helpPage(const CommandDoc& doc);

}  // namespace mervanto
