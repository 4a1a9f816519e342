/*
 * Gathers what is known about a command and lays it out as a help page. documented() joins the
 * usage entries, the flags the command's own parser reports and a row of the example table into
 * one CommandDoc. commandCatalog does this for every listed command, findCommand for the one a
 * command line names, and helpPage turns the result into text.
 */
#include "cli/help.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/version.h"

namespace mervanto {
namespace {

struct Example {
  const char* words;
  const char* line;
};

// The first column must equal the command words exactly, since documented() compares whole
// strings. A command without a row gets a page with no example section.
const Example kExamples[] = {
    {"install", "mervanto install --dir ~/bin"},
    {"register", "mervanto register --email alice@example.org --key alice@example.org"},
    {"verify", "mervanto verify ABCD-EFGH"},
    {"login", "mervanto login --email alice@example.org --key alice@example.org"},
    {"trust", "mervanto trust bob@example.org 7D2B 6C1E 09A4 5F38 B210  44CE 9A1D 3F07 E5B8 2C61"},
    {"untrust", "mervanto untrust bob@example.org"},
    {"send", "mervanto send report.pdf --to bob@example.org --ttl 3d --downloads 2"},
    {"get", "mervanto get https://relay.example.org/f/4kD9sQ2mZxP7vT1bN8cR3w --out ~/Downloads"},
    {"inbox", "mervanto --json inbox"},
    {"sent", "mervanto sent"},
    {"revoke", "mervanto revoke 4kD9sQ2mZxP7vT1bN8cR3w"},
    {"whoami", "mervanto whoami"},
    {"key", "mervanto key rotate --new alice-2027@example.org"},
    {"key rotate", "mervanto key rotate --new alice-2027@example.org"},
    {"key refresh", "mervanto key refresh"},
    {"version", "mervanto version"},
    {"uninstall", "mervanto uninstall"},
};

CommandDoc documented(const std::string& words) {
  // commandFlags gives nullopt for words such as "version" or "key"; that becomes an empty list,
  // and helpPage then leaves out the "Flags:" section.
  CommandDoc doc{words, usageEntries(words), commandFlags(words).value_or(std::vector<FlagInfo>{}),
                 ""};
  for (const Example& e : kExamples) {
    if (words == e.words) doc.example = e.line;
  }
  return doc;
}

// "--downloads int", "--accept-key-change"
std::string flagLabel(const FlagInfo& f) {
  return f.takesValue ? fmt::format("--{} {}", f.name, f.valueName) : "--" + f.name;
}

// The option table: names padded to one column, then the help text and,
// unless the text already says it, the default.
std::string flagTable(const std::vector<FlagInfo>& flags) {
  size_t width = 0;
  for (const FlagInfo& f : flags) width = std::max(width, flagLabel(f).size());
  std::string text;
  for (const FlagInfo& f : flags) {
    std::string label = flagLabel(f);
    // width is the maximum over these same labels, so the subtraction cannot wrap below zero. With
    // only "--json" and "--quiet" the width is 7, and "--json" gets one space of padding.
    std::string line = fmt::format("  {}{}  {}", label, std::string(width - label.size(), ' '), f.usage);
    if (!f.defaultText.empty() && f.usage.find("(default") == std::string::npos) {
      line += fmt::format(" (default {})", f.defaultText);
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace

std::vector<CommandDoc> commandCatalog() {
  std::vector<CommandDoc> docs;
  for (const std::string& words : usageCommands()) docs.push_back(documented(words));
  return docs;
}

std::optional<CommandDoc> findCommand(std::span<const std::string> words) {
  if (words.empty()) return std::nullopt;
  std::vector<std::string> known = usageCommands();
  auto isKnown = [&](const std::string& w) {
    return std::find(known.begin(), known.end(), w) != known.end();
  };
  // Two words are tried first: "key rotate --new X" finds "key rotate", while "send report.pdf"
  // matches no pair and falls back to "send".
  if (words.size() >= 2 && isKnown(words[0] + " " + words[1])) {
    return documented(words[0] + " " + words[1]);
  }
  // "key" is accepted even if the list has only its subcommands, so "key bogus" still leads to the
  // group's page.
  if (isKnown(words[0]) || (words[0] == "key")) return documented(words[0]);
  return std::nullopt;
}

std::string helpPage(const CommandDoc& doc) {
  std::string text = "Usage:\n";
  for (const UsageEntry& u : doc.usage) {
    text += fmt::format("  mervanto [global flags] {}\n      {}\n", u.synopsis, u.description);
  }
  if (!doc.flags.empty()) text += "\nFlags:\n" + flagTable(doc.flags);
  text += "\nGlobal flags (before the command):\n" + flagTable(globalFlags());
  if (!doc.example.empty()) text += fmt::format("\nExample:\n  {}\n", doc.example);
  return text;
}

}  // namespace mervanto
