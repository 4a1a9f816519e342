/*
 * Collects option names from man page source and from --help text as sets without the leading
 * dashes, so that the two can be compared directly. Both parsers work line by line and leave it to
 * leadingOption to decide where a name ends.
 */
#include "support/man_page.h"

#include <cctype>
#include <filesystem>
#include <sstream>

#include "support/temp_dir.h"

namespace mervanto::test {
namespace {

// The option name at the start of text ("--name rest"), or empty.
std::string leadingOption(std::string_view text) {
  if (!text.starts_with("--")) return "";
  // "--mail-dir DIR" gives "mail-dir": the scan stops at the space. A bare "--" gives an empty
  // name, which both callers drop.
  size_t end = 2;
  while (end < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) {
    ++end;
  }
  return std::string(text.substr(2, end - 2));
}

}  // namespace

std::string manPageSource(const std::string& file) {
  return readFile(std::filesystem::path(MERVANTO_SOURCE_DIR) / "dist/man" / file);
}

std::string roffDashes(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

std::set<std::string> manPageEntries(const std::string& page) {
  std::set<std::string> out;
  std::istringstream lines(page);
  std::string line;
  bool afterTP = false;
  while (std::getline(lines, line)) {
    if (afterTP) {
      // ".B \-\-name", ".BI \-\-name " ARG"", or the like.
      auto space = line.find(' ');
      std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      std::string plain;
      for (size_t i = 0; i < rest.size(); ++i) {
        // Only the backslash goes; the dash is added on the next turn, so "\-\-data" becomes
        // "--data".
        if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == '-') continue;
        plain.push_back(rest[i]);
      }
      if (std::string name = leadingOption(plain); !name.empty()) out.insert(name);
    }
    // Set after the line is examined, so only the line directly below an exact ".TP" counts.
    afterTP = line == ".TP";
  }
  return out;
}

std::set<std::string> usageOptions(std::string_view usage) {
  std::set<std::string> out;
  std::istringstream lines{std::string(usage)};
  std::string line;
  while (std::getline(lines, line)) {
    size_t first = line.find_first_not_of(' ');
    // Blank and unindented lines list no option.
    if (first == std::string::npos || first == 0) continue;
    if (std::string name = leadingOption(std::string_view(line).substr(first)); !name.empty()) {
      out.insert(name);
    }
  }
  return out;
}

}  // namespace mervanto::test
