/*
 * Keeps the help for the commands in one table and gives it out in three forms: the entries of one
 * command, the list of command names, and the whole usage page. All three walk kSections in order,
 * so a new row shows up in each of them. The leading words of a synopsis serve as the command's
 * name, both for the lookup and for the list.
 */
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "cli/run.h"
#include "core/version.h"

namespace mervanto {
namespace {

// Descriptions start after column 38; a synopsis too long for that stands on
// its own line and its description follows on the next.
constexpr size_t kColumn = 38;

// The synopsis must begin with the command's words, followed by a space or its end, because the
// functions below cut the name out of it.
struct Entry {
  const char* synopsis;
  const char* description;
};

struct Section {
  const char* title;
  std::vector<Entry> entries;
};

const Section kSections[] = {
    {"Getting started",
     {
         {"install [--dir DIR] [--no-modify-path]",
          "Copy mervanto to a folder on your PATH (no sudo needed)"},
         {"register --email EMAIL --key KEY",
          "Register a GnuPG key (fingerprint or email) and get a code by email"},
         {"verify CODE", "Finish registering with the emailed code"},
         {"login --email EMAIL --key KEY", "Use an existing account on this computer"},
     }},
    {"Contacts",
     {
         {"trust EMAIL FINGERPRINT",
          "Mark a contact verified with the fingerprint they gave you (optional)"},
         {"trust", "List your contacts"},
         {"untrust EMAIL", "Forget a contact's saved key"},
     }},
    {"Files",
     {
         {"send FILE --to EMAIL [--ttl 24h] [--downloads 1] [--fingerprint FPR] "
          "[--accept-key-change]",
          "Encrypt FILE for EMAIL and print a link to share"},
         {"get LINK|ID [--out DIR] [--fingerprint FPR] [--accept-key-change] "
          "[--allow-previous-key]",
          "Download, decrypt, and check the sender's signature"},
         {"inbox", "Files waiting for you"},
         {"sent", "Files you sent that are still on the server"},
         {"revoke ID", "Delete a file before it's downloaded"},
     }},
    {"Account",
     {
         {"whoami", "Show your account and key"},
         {"key rotate --new KEY", "Switch your account to a different key"},
         {"key refresh", "Upload your key again after extending its expiry or adding a user ID"},
         {"version", "Print the version"},
         {"uninstall [--dir DIR]", "Remove the installed mervanto and its PATH entry"},
     }},
};

}  // namespace

// The words must end where a word of the synopsis ends: "key" finds both "key rotate --new KEY"
// and "key refresh", while "in" doesn't find "inbox". The length is compared first, so the index
// stays inside the synopsis. Empty words find nothing.
std::vector<UsageEntry> usageEntries(std::string_view words) {
  std::vector<UsageEntry> found;
  for (const Section& section : kSections) {
    for (const Entry& e : section.entries) {
      std::string_view synopsis = e.synopsis;
      if (synopsis.starts_with(words) &&
          (synopsis.size() == words.size() || synopsis[words.size()] == ' ')) {
        found.push_back({e.synopsis, e.description});
      }
    }
  }
  return found;
}

std::vector<std::string> usageCommands() {
  std::vector<std::string> words;
  for (const Section& section : kSections) {
    for (const Entry& e : section.entries) {
      std::string_view synopsis = e.synopsis;
      // Without a space this is npos and substr takes the whole synopsis, as for "inbox". For "key
      // rotate --new KEY" the search from 4 stops at 10 and gives "key rotate".
      size_t end = synopsis.find(' ');
      // "key" is a group: its sub-command is part of the command's name.
      if (synopsis.starts_with("key ")) end = synopsis.find(' ', 4);
      std::string w(synopsis.substr(0, end));
      // A command may have several rows, as "trust" does; its name is listed once, where it first
      // appears.
      if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    }
  }
  return words;
}

std::string usageText() {
  std::string text =
      "mervanto sends a file to one person. Only the two of you can decrypt it.\n"
      "\n"
      "Usage:\n"
      "  mervanto [--server URL] <command> [arguments]\n";
  for (const Section& section : kSections) {
    text += fmt::format("\n{}:\n", section.title);
    for (const Entry& e : section.entries) {
      std::string line = fmt::format("  {}", e.synopsis);
      // The two leading spaces count. "  version" has 9 characters and gets 29 spaces; the install
      // line has 40, so its description moves to the next line. A line of exactly 38 moves too,
      // since no gap would be left.
      if (line.size() >= kColumn) {
        line += '\n';
        line.append(kColumn, ' ');
      } else {
        line.append(kColumn - line.size(), ' ');
      }
      text += line + e.description + "\n";
    }
  }
  text += fmt::format(
      "\n"
      "Mervanto is in beta. Terms: {0}/terms   Guides: {0}/guides\n"
      "The server defaults to {0}. Set MERVANTO_SERVER or --server to use another.\n"
      "GnuPG must be installed. Set MERVANTO_GPG if gpg isn't on your PATH.\n",
      kDefaultServer);
  return text;
}

}  // namespace mervanto
