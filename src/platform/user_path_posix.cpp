// The user PATH on POSIX systems lives in the shell start-up files of the home
// folder: ~/.profile (read by login shells; created when missing), and
// ~/.bashrc and ~/.zshenv (under $ZDOTDIR when set) when they exist, since
// bash and zsh may not read ~/.profile at all. Each gets one marked line:
//
//   export PATH='/home/me/.local/bin':"$PATH" # added by mervanto install
//
// The folder is single-quoted, so no character in its name can make the shell
// do anything but use it. A folder counts as on the user PATH when a marked
// line names it; only marked lines are ever read back or removed, so the rest
// of each file is left exactly as it was, and each file is rewritten through a
// temporary file with its permissions kept.
//
// Removal must give back each file byte for byte and leave nothing the
// install did not make, so the marker carries notes on what the install did
// beyond adding the line:
//
//   ... # added by mervanto install; created the folder; created this file
//
// "created the folder": the install made the folder, which may then go once
// it is empty (~/.local/bin is shared with other programs and is otherwise
// never removed); "created this file": the file did not exist, and goes when
// nothing but the line was ever in it; "file had no final line break": the
// line feed before the line was added by the install.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/user_path.h"

namespace mervanto {
namespace {

constexpr std::string_view kMarker = " # added by mervanto install";
constexpr std::string_view kPrefix = "export PATH=";
constexpr std::string_view kSuffix = ":\"$PATH\"";
constexpr std::string_view kNoteSeparator = "; ";
constexpr std::string_view kCreatedFolder = "created the folder";
constexpr std::string_view kCreatedFile = "created this file";
constexpr std::string_view kNoFinalLineBreak = "file had no final line break";

// What the install did beyond adding a marked line.
struct Notes {
  bool createdFolder = false;
  bool createdFile = false;
  bool noFinalLineBreak = false;
};

std::string noteText(const Notes& notes) {
  std::string out;
  for (auto [on, text] : {std::pair{notes.createdFolder, kCreatedFolder},
                          std::pair{notes.createdFile, kCreatedFile},
                          std::pair{notes.noFinalLineBreak, kNoFinalLineBreak}}) {
    if (on) out.append(kNoteSeparator).append(text);
  }
  return out;
}

// The notes after a marker, or nothing when the text is not a list of them.
std::optional<Notes> readNotes(std::string_view text) {
  Notes notes;
  while (!text.empty()) {
    if (!text.starts_with(kNoteSeparator)) return std::nullopt;
    text.remove_prefix(kNoteSeparator.size());
    std::size_t end = text.find(kNoteSeparator);
    std::string_view note = text.substr(0, end);
    if (note == kCreatedFolder) notes.createdFolder = true;
    else if (note == kCreatedFile) notes.createdFile = true;
    else if (note == kNoFinalLineBreak) notes.noFinalLineBreak = true;
    else return std::nullopt;
    text.remove_prefix(note.size());
  }
  return notes;
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string markedLine(const std::string& folder, const Notes& notes) {
  return std::string(kPrefix) + shellQuote(folder) + std::string(kSuffix) + std::string(kMarker) +
         noteText(notes);
}

struct MarkedLine {
  std::string folder;
  Notes notes;
};

// The folder a marked line adds with the line's notes, or nothing for any
// other line (a marked line that someone edited included: it is no longer
// ours to read or remove).
std::optional<MarkedLine> readMarkedLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::size_t marker = line.rfind(kMarker);
  if (!line.starts_with(kPrefix) || marker == std::string_view::npos) return std::nullopt;
  std::optional<Notes> notes = readNotes(line.substr(marker + kMarker.size()));
  if (!notes) return std::nullopt;
  line = line.substr(0, marker);
  line.remove_prefix(kPrefix.size());
  if (!line.ends_with(kSuffix)) return std::nullopt;
  line.remove_suffix(kSuffix.size());
  // A run of single-quoted pieces and \' for the quotes between them.
  std::string folder;
  while (!line.empty()) {
    if (line.starts_with("\\'")) {
      folder += '\'';
      line.remove_prefix(2);
    } else if (line.front() == '\'') {
      std::size_t close = line.find('\'', 1);
      if (close == std::string_view::npos) return std::nullopt;
      folder.append(line.substr(1, close - 1));
      line.remove_prefix(close + 1);
    } else {
      return std::nullopt;
    }
  }
  if (folder.empty()) return std::nullopt;
  return MarkedLine{std::move(folder), *notes};
}

// The line's notes when it is a marked line for the folder.
std::optional<Notes> markedLineFor(std::string_view line, const std::string& folder) {
  std::optional<MarkedLine> marked = readMarkedLine(line);
  if (!marked || !samePath(marked->folder, folder)) return std::nullopt;
  return marked->notes;
}

// A PATH entry cannot hold ":" (it would split into two entries, one of them
// relative to whatever folder a shell happens to be in), and a marked line
// must stay one line.
Result<> checkFolderFitsPath(const std::string& folder) {
  if (folder.find(':') != std::string::npos) {
    return fail("its name holds \":\", which separates PATH entries");
  }
  if (folder.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return fail("its name holds a line break");
  }
  return {};
}

struct StartupFile {
  std::string path;
  bool createWhenMissing = false;
};

Result<std::vector<StartupFile>> startupFiles() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("couldn't work out your home folder");
  const std::string homeDir = home;
  const char* zdotdir = std::getenv("ZDOTDIR");
  const std::string zshDir = zdotdir && *zdotdir ? zdotdir : homeDir;
  return std::vector<StartupFile>{
      {homeDir + "/.profile", true},
      {homeDir + "/.bashrc", false},
      {zshDir + "/.zshenv", false},
  };
}

// A start-up file as lines without their line feeds; nothing when it does
// not exist.
struct StartupText {
  std::vector<std::string> lines;
  bool endsWithLineFeed = true;
};

Result<std::optional<StartupText>> readStartupFile(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) return fail(content.error());
  if (!*content) return std::nullopt;
  StartupText text;
  std::string_view rest = **content;
  text.endsWithLineFeed = rest.empty() || rest.ends_with('\n');
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) end = rest.size();
    text.lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return text;
}

// A link to a start-up file (as dotfile managers make) stays a link: the file
// it points to is the one rewritten.
std::string resolvedTarget(const std::string& path) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  return ec ? path : target.string();
}

Result<> writeStartupFile(const std::string& path, const StartupText& text) {
  std::string content;
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    content += text.lines[i];
    if (i + 1 < text.lines.size() || text.endsWithLineFeed) content += '\n';
  }
  const std::string target = resolvedTarget(path);
  struct stat st {};
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  // Written whole beside the old file and renamed over it, so a shell never
  // reads half a file.
  const std::size_t slash = target.rfind('/');
  auto tmp = TempFile::create(target.substr(0, slash == 0 ? 1 : slash),
                              target.substr(slash + 1) + ".mervanto-*");
  if (!tmp) return fail(tmp.error());
  if (auto r = tmp->write(content); !r) return r;
  if (auto r = tmp->chmod(mode); !r) return r;
  if (auto r = tmp->close(); !r) return r;
  return renameFile(tmp->path(), target);
}

}  // namespace

bool samePath(std::string_view a, std::string_view b) { return posixSamePath(a, b); }

Result<std::string> addToPath(const std::string& folder, bool createdFolder) {
  if (auto fits = checkFolderFitsPath(folder); !fits) return fail(fits.error());
  auto files = startupFiles();
  if (!files) return fail(files.error());
  bool added = false;
  for (const StartupFile& file : *files) {
    auto text = readStartupFile(file.path);
    if (!text) return fail(text.error());
    if (!*text && !file.createWhenMissing) continue;
    StartupText edited = text->value_or(StartupText{});
    bool present = false;
    for (const std::string& line : edited.lines)
      present = present || markedLineFor(line, folder).has_value();
    if (present) continue;
    // The new line goes last, on a line of its own even when the file did
    // not end with a line feed; the notes say what to undo.
    Notes notes{createdFolder, !*text, !edited.endsWithLineFeed};
    edited.endsWithLineFeed = true;
    edited.lines.push_back(markedLine(folder, notes));
    if (auto written = writeStartupFile(file.path, edited); !written) return fail(written.error());
    added = true;
  }
  return added ? addedToUserPathMessage(folder) : alreadyOnUserPathMessage(folder);
}

Result<std::string> removeFromPath(const std::string& folder) {
  auto files = startupFiles();
  if (!files) return fail(files.error());
  bool removed = false, createdFolder = false;
  for (const StartupFile& file : *files) {
    auto text = readStartupFile(file.path);
    if (!text) return fail(text.error());
    if (!*text) continue;
    StartupText edited;
    edited.endsWithLineFeed = (*text)->endsWithLineFeed;
    Notes undo;
    const std::vector<std::string>& lines = (*text)->lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::optional<Notes> notes = markedLineFor(lines[i], folder);
      if (!notes) {
        edited.lines.push_back(lines[i]);
        continue;
      }
      undo.createdFolder |= notes->createdFolder;
      undo.createdFile |= notes->createdFile;
      // The line feed before the line was ours only while nothing follows.
      if (notes->noFinalLineBreak && i + 1 == lines.size() && (*text)->endsWithLineFeed)
        edited.endsWithLineFeed = false;
    }
    if (edited.lines.size() == lines.size()) continue;
    createdFolder |= undo.createdFolder;
    removed = true;
    if (edited.lines.empty()) edited.endsWithLineFeed = true;
    // A file made only to hold the line goes with it, if nothing else was
    // ever written to it.
    if (undo.createdFile && edited.lines.empty()) {
      if (auto gone = removeFile(resolvedTarget(file.path)); !gone) return fail(gone.error());
      continue;
    }
    if (auto written = writeStartupFile(file.path, edited); !written) return fail(written.error());
  }
  if (!removed) return std::string();
  // Only an empty folder goes, and only one the install made.
  if (createdFolder) ::rmdir(folder.c_str());
  return removedFromUserPathMessage(folder);
}

}  // namespace mervanto
