#include "cli/commands/install.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "cli/run.h"
#include "cli/store.h"
#include "core/flags.h"
#include "core/version.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/user_path.h"

namespace mervanto {
namespace {

// Paths are UTF-8 text everywhere in the program; std::filesystem takes them
// as such only through char8_t.
std::filesystem::path fsPath(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string fromFsPath(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string errnoMessage(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The --dir folder, else the default one, made absolute.
Result<std::string> installFolder(const std::string& dir) {
  std::string folder = dir.empty() ? defaultInstallDir() : dir;
  if (folder.empty()) return fail("couldn't work out your home folder; pass --dir");
  return absolutePath(folder);
}

std::string joinFile(const std::string& folder, const std::string& name) {
  return fromFsPath(fsPath(folder) / fsPath(name));
}

Result<> copyBytes(std::ifstream& in, const std::string& source, TempFile& out) {
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    errno = 0;
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > 0) {
      if (auto written = out.write(std::string_view(buffer).substr(0, got)); !written)
        return written;
    }
    if (in.eof()) return {};
    if (!in) return fail("read {}: {}", source, errnoMessage(errno ? errno : EIO));
  }
}

}  // namespace

bool onPath(const std::string& folder) {
  for (const std::string& entry : processPathEntries()) {
    auto absolute = absolutePath(entry);
    if (absolute && samePath(*absolute, folder)) return true;
  }
  return false;
}

Result<> replaceExecutable(const std::string& newFile, const std::string& target) {
  const std::string old = target + ".old";
  // A ".old" left from an earlier replacement is in the way; if it is still
  // running it cannot go, and the rename below reports that.
  (void)removeFile(old);
  auto existing = lstatFile(target);
  if (!existing) return fail(existing.error());
  const bool movedAside = existing->has_value();
  if (movedAside) {
    if (auto moved = renameFile(target, old); !moved) return moved;
  }
  if (auto placed = renameFile(newFile, target); !placed) {
    if (movedAside) (void)renameFile(old, target);
    return placed;
  }
  // A running old file cannot be deleted on Windows; the next start of the
  // installed program deletes it.
  (void)removeFile(old);
  return {};
}

Result<> copyExecutable(const std::string& source, const std::string& target) {
  errno = 0;
  std::ifstream in(streamPath(source), std::ios::binary);
  if (!in) return fail("open {}: {}", source, errnoMessage(errno ? errno : EIO));
  // The copy is made beside the target so that the final rename never
  // crosses file systems; TempFile removes it on every way out.
  auto tmp = TempFile::create(fromFsPath(fsPath(target).parent_path()), ".mervanto-install-*");
  if (!tmp) return fail(tmp.error());
  Result<> copied = copyBytes(in, source, *tmp);
  Result<> closed = tmp->close();
  if (!copied) return copied;
  if (!closed) return closed;
  if (auto mode = changeMode(tmp->path(), 0755); !mode) return mode;
  return replaceExecutable(tmp->path(), target);
}

Result<> runInstall(const std::vector<std::string>& args, std::ostream& out) {
  FlagSet flags("install");
  std::string dir;
  bool noModifyPath = false;
  flags.stringVar(dir, "dir", "", "folder to install into (default " + defaultInstallDir() + ")");
  flags.boolVar(noModifyPath, "no-modify-path", false, "don't add the folder to your PATH");
  if (auto parsed = parseArgs(flags, args); !parsed) return fail(parsed.error());

  auto folder = installFolder(dir);
  if (!folder) return fail(folder.error());
  auto self = currentExecutable();
  if (!self) return fail(self.error());
  const std::string target = joinFile(*folder, installedFileName());
  const std::string shownFolder = displayPath(*folder);
  const std::string shownTarget = displayPath(target);

  // Run from the installed file itself: there is nothing to copy.
  const bool alreadyInstalled = sameFile(*self, target);
  const bool createdFolder = !alreadyInstalled && !statFile(*folder);
  if (alreadyInstalled) {
    out << fmt::format("mervanto {} is already installed at {}.\n", kVersion, shownTarget);
  } else {
    if (auto made = makeDirs(*folder, 0755); !made) return fail(made.error());
    if (auto copied = copyExecutable(*self, target); !copied) {
      return fail(errorf("couldn't install to {}: {}", shownFolder, copied.error()));
    }
    out << fmt::format("Installed mervanto {} to {}\n", kVersion, shownTarget);
  }

  // Make the folder reachable by name from new terminals.
  if (onPath(*folder)) {
    out << fmt::format("{} is on your PATH.\n", shownFolder);
  } else if (noModifyPath) {
    out << fmt::format("{} isn't on your PATH. Add it yourself, or run mervanto as {}.\n",
                       shownFolder, shownTarget);
  } else if (auto added = addToPath(*folder, createdFolder); added) {
    out << fmt::format("{}\nOpen a new terminal window to use it.\n", *added);
  } else {
    out << fmt::format(
        "Couldn't add {} to your PATH: {}\nAdd it yourself, or run mervanto as {}.\n", shownFolder,
        added.error(), shownTarget);
  }

  // Another copy earlier on PATH would still be the one that runs.
  if (auto found = findCommand(installedFileName());
      found && onPath(*folder) && !sameFile(*found, target)) {
    out << fmt::format(
        "Note: another mervanto at {} comes first on your PATH. Remove it, or it will keep running "
        "instead.\n",
        displayPath(*found));
  }

  if (!alreadyInstalled) {
    out << fmt::format("You can delete the downloaded copy: {}\n", displayPath(*self));
  }
  out << "Run `mervanto help` to get started.\n";
  return {};
}

Result<> runUninstall(const std::vector<std::string>& args, std::ostream& out) {
  FlagSet flags("uninstall");
  std::string dir;
  flags.stringVar(dir, "dir", "", "folder mervanto was installed into");
  if (auto parsed = parseArgs(flags, args); !parsed) return fail(parsed.error());

  auto folder = installFolder(dir);
  if (!folder) return fail(folder.error());
  const std::string target = joinFile(*folder, installedFileName());
  const std::string shownFolder = displayPath(*folder);

  auto removed = removeExecutable(target);
  if (!removed) return fail(removed.error());
  if (*removed) {
    out << fmt::format("Removed {}\n", displayPath(target));
  } else {
    out << fmt::format("mervanto isn't installed at {}\n", displayPath(target));
  }

  if (auto taken = removeFromPath(*folder); !taken) {
    out << fmt::format("Couldn't take {} off your PATH: {}\n", shownFolder, taken.error());
  } else if (!taken->empty()) {
    out << *taken << "\n";
  }

  // The account and contacts outlive the program on purpose: they are only
  // pointed out.
  if (auto config = configDir(); config) {
    out << fmt::format(
        "Your account settings and saved contacts are still in {}. Delete that folder too if "
        "you're done with Mervanto.\n",
        displayPath(*config));
  }
  return {};
}

}  // namespace mervanto
