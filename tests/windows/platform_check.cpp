// Checks the Windows platform layer against the real system: the registry of
// the current user, the environment-change broadcast, file identity, the
// removal of a running program, child processes, state-file writes, names
// outside the ANSI code page, paths over 260 characters, and the manifest in
// mervanto.exe. scripts/test-windows builds it with the MinGW-w64 cross
// compiler and runs it under Wine in a throwaway prefix, so the user PATH it
// changes is that prefix's own.
//
//   platform_check.exe EXE      run every check (EXE: mervanto.exe, whose
//                               manifest is read); exit status 0 when all pass
//   platform_check.exe --wait   (internal) stay running until killed
//   platform_check.exe --echo   (internal) print each argument on a line, then
//                               standard input; "fail" as an argument ends
//                               the run with status 7
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cli/commands/install.h"
#include "platform/entry.h"
#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry_path.h"
#include "platform/text_win32.h"
#include "platform/user_path.h"

using namespace mervanto;

namespace {

int failures = 0;
int passes = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "pass" : "FAIL", what.c_str());
  ok ? ++passes : ++failures;
}

template <class T>
std::string text(const Result<T>& r) {
  if (!r) return "error: " + r.error().message();
  if constexpr (std::is_same_v<T, std::string>) return *r;
  return "ok";
}

// The raw "Path" value of HKEY_CURRENT_USER\Environment.
struct RawValue {
  bool exists = false;
  DWORD type = 0;
  std::vector<BYTE> bytes;
  std::string text() const {
    std::wstring w(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    return fromWide(std::wstring_view(w.c_str()));
  }
};

RawValue readRaw() {
  RawValue v;
  DWORD size = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, L"Environment", L"Path", RRF_RT_ANY | RRF_NOEXPAND, &v.type,
                     nullptr, &size) != ERROR_SUCCESS) {
    return v;
  }
  v.bytes.resize(size);
  v.exists = ::RegGetValueW(HKEY_CURRENT_USER, L"Environment", L"Path", RRF_RT_ANY | RRF_NOEXPAND,
                            &v.type, v.bytes.data(), &size) == ERROR_SUCCESS;
  v.bytes.resize(size);
  return v;
}

void writeRaw(DWORD type, const std::string& value) {
  const std::wstring w = toWide(value);
  ::RegSetKeyValueW(HKEY_CURRENT_USER, L"Environment", L"Path", type, w.c_str(),
                    static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
}

void deleteRaw() { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Environment", L"Path"); }

std::string tempFolder() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  return fromWide(std::wstring(buf, n));
}

void writeFile(const std::string& path, const std::string& data) {
  HANDLE h =
      ::CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  ::CloseHandle(h);
}

bool exists(const std::string& path) {
  return ::GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void checkUserPath(const std::string& root) {
  const std::string folder = root + R"(\Programs\Mervanto)";
  ::CreateDirectoryW(toWide(root + R"(\Programs)").c_str(), nullptr);
  ::CreateDirectoryW(toWide(folder).c_str(), nullptr);

  // Add to a REG_SZ value with an empty entry and a trailing separator.
  writeRaw(REG_SZ, R"(C:\windows\system32;;C:\Tools;)");
  auto added = addToPath(folder, true);
  RawValue after = readRaw();
  check(text(added) == "Added " + folder + " to your user PATH.", "add: " + text(added));
  check(after.type == REG_EXPAND_SZ,
        "add rewrites REG_SZ as REG_EXPAND_SZ (type " + std::to_string(after.type) + ")");
  check(after.text() == R"(C:\windows\system32;C:\Tools;)" + folder,
        "add appends: " + after.text());

  // Already there, written in other letter case and with a trailing backslash.
  std::string other = folder + "\\";
  for (char& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again = addToPath(other, true);
  RawValue unchanged = readRaw();
  check(text(again) == other + " is already on your user PATH.", "already there: " + text(again));
  check(unchanged.bytes == after.bytes && unchanged.type == after.type,
        "already there leaves the value byte for byte");

  // A reference to LOCALAPPDATA names the same folder.
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", toWide(root).c_str());
  writeRaw(REG_SZ, R"(%LOCALAPPDATA%\Programs\Mervanto)");
  auto byReference = addToPath(folder, true);
  check(text(byReference) == folder + " is already on your user PATH.",
        "reference expanded: " + text(byReference));
  check(readRaw().type == REG_SZ, "nothing written when already there");
  check(defaultInstallDir() == folder, "default folder from LOCALAPPDATA: " + defaultInstallDir());

  // Remove every mention; the empty folder goes with them.
  writeRaw(REG_EXPAND_SZ, "A;" + folder + R"(;B;%LOCALAPPDATA%\Programs\Mervanto;"C:\Quoted")");
  auto removed = removeFromPath(folder);
  check(text(removed) == "Removed " + folder + " from your user PATH.", "remove: " + text(removed));
  check(readRaw().text() == R"(A;B;"C:\Quoted")", "remove keeps the others: " + readRaw().text());
  check(!exists(folder), "remove deletes the empty folder");

  auto notThere = removeFromPath(folder);
  check(notThere && notThere->empty(), "remove when not there gives no message: " + text(notThere));

  // No value at all.
  deleteRaw();
  auto fresh = addToPath(folder, true);
  RawValue created = readRaw();
  check(fresh && created.exists && created.type == REG_EXPAND_SZ && created.text() == folder,
        "add with no value creates it: " + created.text());

  // A value that is not text is an error, and is left alone.
  DWORD number = 7;
  ::RegSetKeyValueW(HKEY_CURRENT_USER, L"Environment", L"Path", REG_DWORD, &number, sizeof number);
  auto wrongType = addToPath(folder, true);
  check(!wrongType && readRaw().type == REG_DWORD, "non-text value refused: " + text(wrongType));
  deleteRaw();

  // The broadcast comes back, within its five-second limit per window.
  auto start = std::chrono::steady_clock::now();
  windowsUserEnvironment()->broadcastEnvironmentChange();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  check(ms < 30000, "broadcast returned after " + std::to_string(ms) + " ms");
}

void checkFiles(const std::string& root) {
  const std::string a = root + R"(\a.txt)";
  const std::string b = root + R"(\b.txt)";
  writeFile(a, "x");
  writeFile(b, "x");
  check(sameFile(a, root + R"(\sub\..\A.TXT)"), "same file through another spelling");
  check(!sameFile(a, b), "different files with equal bytes");
  check(!sameFile(a, root + R"(\missing)"), "a missing path is never the same file");

  auto self = currentExecutable();
  check(self && sameFile(*self, fromWide([] {
          wchar_t buf[MAX_PATH];
          return std::wstring(buf, ::GetModuleFileNameW(nullptr, buf, MAX_PATH));
        }())),
        "running program: " + text(self));

  auto absolute = absolutePath(R"(x\.\y\..\z\)");
  check(absolute && absolute->ends_with(R"(\x\z)") && absolute->find(':') == 1,
        "absolute path: " + text(absolute));

  ::SetEnvironmentVariableW(L"PATH", toWide(R"(C:\one;"C:\two;three";;C:\four)").c_str());
  auto entries = processPathEntries();
  check(entries == std::vector<std::string>{R"(C:\one)", R"(C:\two;three)", R"(C:\four)"},
        "process PATH split with quotes");

  // Command search: the current folder is looked at first, and a copy found
  // only there is refused.
  const std::string here = root + R"(\here)";
  const std::string onPath = root + R"(\onpath)";
  ::CreateDirectoryW(toWide(here).c_str(), nullptr);
  ::CreateDirectoryW(toWide(onPath).c_str(), nullptr);
  writeFile(onPath + R"(\tool.exe)", "MZ");
  ::SetEnvironmentVariableW(L"PATH", toWide(onPath).c_str());
  ::SetCurrentDirectoryW(toWide(here).c_str());
  auto found = findCommand("tool.exe");
  check(found && sameFile(*found, onPath + R"(\tool.exe)"), "found on PATH: " + text(found));
  writeFile(here + R"(\tool.exe)", "MZ");
  auto refused = findCommand("tool.exe");
  check(!refused, "copy in the current folder refused: " + text(refused));
  ::SetEnvironmentVariableW(L"NoDefaultCurrentDirectoryInExePath", L"");
  auto ignored = findCommand("tool.exe");
  check(ignored && sameFile(*ignored, onPath + R"(\tool.exe)"),
        "current folder skipped when asked: " + text(ignored));
  ::SetEnvironmentVariableW(L"NoDefaultCurrentDirectoryInExePath", nullptr);
  ::SetEnvironmentVariableW(L"PATH", toWide(here).c_str());
  auto sameOne = findCommand("tool.exe");
  check(sameOne.has_value(), "current folder also on PATH: " + text(sameOne));
  ::SetCurrentDirectoryW(toWide(root).c_str());
}

void checkRemoveRunning(const std::string& root) {
  // A copy of this program, left running, then removed.
  auto self = currentExecutable();
  const std::string copy = root + R"(\mervanto.exe)";
  ::CopyFileW(toWide(*self).c_str(), toWide(copy).c_str(), FALSE);
  std::wstring cmd = L"\"" + toWide(copy) + L"\" --wait";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    check(false, "start a running copy");
    return;
  }
  ::Sleep(500);
  const std::string moved =
      tempFolder() + "mervanto-removed-" + std::to_string(::GetCurrentProcessId()) + ".exe";
  auto removed = removeExecutable(copy);
  const bool deletedOutright = !exists(moved);
  check(removed && *removed && !exists(copy),
        std::string("running program removed (") +
            (deletedOutright ? "deleted at once" : "moved to " + moved) + ")");
  auto missing = removeExecutable(copy);
  check(missing && !*missing, "removing a missing file says so");
  ::TerminateProcess(pi.hProcess, 0);
  ::WaitForSingleObject(pi.hProcess, 5000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ::DeleteFileW(toWide(moved).c_str());
}

int echo(int argc, char** argv) {
  // Bytes as they are: no CR added before LF.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  bool fail = false;
  // From the UTF-16 command line, so that a name outside the ANSI code page
  // comes back as it was sent.
  std::vector<std::string> args = commandLineArguments(argc, argv);
  for (size_t i = 1; i < args.size(); ++i) {
    std::printf("%s\n", args[i].c_str());
    fail = fail || args[i] == "fail";
  }
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) std::fwrite(buf, 1, n, stdout);
  std::fprintf(stderr, "said on stderr");
  return fail ? 7 : 0;
}

void checkProcesses(const std::string& root) {
  auto self = currentExecutable();
  if (!self) {
    check(false, "find this program: " + text(self));
    return;
  }
  // Arguments that the command-line quoting must carry through unchanged.
  const std::vector<std::string> args = {
      "two words", R"("quoted")", R"(back\slash\)", R"(a\"b)", "", "$x & y | z", "-x"};
  std::vector<std::string> argv = {"--echo"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out, err;
  const ProcessInput in = inputFrom("from standard input");
  auto ran = runProcess({*self, argv}, &in, outputTo(out), err);
  std::string want;
  for (const auto& a : args) want += a + "\n";
  want += "from standard input";
  check(ran && out == want, "arguments and input reach the child: " + text(ran) + " " + out);
  check(err == "said on stderr", "standard error kept: " + err);

  out.clear();
  err.clear();
  auto failed = runProcess({*self, {"--echo", "fail"}}, nullptr, outputTo(out), err);
  check(!failed && failed.error().message() == "exit status 7",
        "exit status reported: " + text(failed));

  // A bare name is found on PATH with an extension from PATHEXT, never in
  // the current folder.
  const std::string bin = root + R"(\bin)";
  const std::string cwd = root + R"(\cwd)";
  ::CreateDirectoryW(toWide(bin).c_str(), nullptr);
  ::CreateDirectoryW(toWide(cwd).c_str(), nullptr);
  ::CopyFileW(toWide(*self).c_str(), toWide(bin + R"(\echoer.exe)").c_str(), FALSE);
  ::CopyFileW(toWide(*self).c_str(), toWide(cwd + R"(\hidden.exe)").c_str(), FALSE);
  ::SetEnvironmentVariableW(L"PATH", toWide(bin).c_str());
  ::SetCurrentDirectoryW(toWide(cwd).c_str());
  auto found = findProgram("echoer");
  check(found && sameFile(*found, bin + R"(\echoer.exe)"),
        "bare name found on PATH: " + text(found));
  auto hidden = findProgram("hidden");
  check(!hidden && hidden.error().kind() == ErrorKind::notFound,
        "program in the current folder not found: " + text(hidden));
  out.clear();
  auto byName = runProcess({"echoer", {"--echo", "hello"}}, nullptr, outputTo(out), err);
  check(byName && out == "hello\n", "started by bare name: " + text(byName) + " " + out);
  ::SetCurrentDirectoryW(toWide(root).c_str());
}

void checkStateFiles(const std::string& root) {
  const std::string target = root + R"(\state.json)";
  writeFile(target, "old");
  {
    auto tmp = TempFile::create(root, "state-*.tmp");
    check(tmp.has_value(),
          "temporary file created: " + (tmp ? tmp->path() : tmp.error().message()));
    if (!tmp) return;
    auto wrote = tmp->write("new");
    auto closed = tmp->close();
    auto renamed = renameFile(tmp->path(), target);
    check(wrote && closed && renamed, "written and moved over the old file: " + text(renamed));
  }
  auto read = readWholeFile(target);
  check(read && *read && **read == "new", "the new content replaced the old");
  std::string tmpPath;
  {
    auto tmp = TempFile::create(root, "left-*.tmp");
    if (tmp) tmpPath = tmp->path();
  }
  check(!tmpPath.empty() && !exists(tmpPath), "an unused temporary file is removed");
  auto info = lstatFile(target);
  check(info && *info && (*info)->type == FileType::regular && (*info)->size == 3,
        "status of the written file");
  auto followed = statFile(target);
  check(followed && followed->type == FileType::regular && followed->size == 3,
        "status of the written file, links followed");
  auto folder = statFile(root);
  check(folder && folder->type == FileType::directory, "status of a folder");
  check(!statFile(root + R"(\none)"), "status of nothing is an error");
  auto missing = lstatFile(root + R"(\none)");
  check(missing && !*missing, "status of a missing file is nothing");
  auto config = userConfigDir();
  check(config && !config->empty(), "configuration folder: " + text(config));
}

void checkWidePaths() {
  const std::string longTail(300, 'x');
  struct Case {
    std::string path;
    std::wstring want;
  } cases[] = {
      {R"(C:\short\Bericht_März.pdf)", LR"(C:\short\Bericht_März.pdf)"},
      {"relative/報告.pdf", L"relative/報告.pdf"},
      {R"(C:\a/b\..\)" + longTail, LR"(\\?\C:\a\)" + std::wstring(300, L'x')},
      {R"(\\server\share\)" + longTail, LR"(\\?\UNC\server\share\)" + std::wstring(300, L'x')},
      {R"(\\?\C:\)" + longTail, LR"(\\?\C:\)" + std::wstring(300, L'x')},
  };
  for (const Case& c : cases) {
    check(widePath(c.path) == c.want,
          "wide path of " + c.path.substr(0, 40) + ": " + fromWide(widePath(c.path)).substr(0, 60));
  }
}

void checkEnvironment() {
  ::SetEnvironmentVariableW(L"MERVANTO_CHECK", L"Jürgen 報告 отчёт");
  check(environmentValue("MERVANTO_CHECK") == "Jürgen 報告 отчёт",
        "a variable outside the ANSI code page reads as UTF-8: " +
            environmentValue("MERVANTO_CHECK").value_or("(unset)"));
  ::SetEnvironmentVariableW(L"MERVANTO_CHECK", L"");
  auto empty = environmentValue("MERVANTO_CHECK");
  check(empty && empty->empty(), "an empty variable is set and empty");
  ::SetEnvironmentVariableW(L"MERVANTO_CHECK", nullptr);
  check(!environmentValue("MERVANTO_CHECK"), "an unset variable is nothing");
}

// Every file call with a name in three scripts, in a folder whose path is
// over 260 characters.
void checkNamesAndLongPaths(const std::string& root) {
  std::string dir = root + R"(\Prüfung 報告 отчёт)";
  while (dir.size() < 300) dir += R"(\a-folder-deep-enough-to-pass-the-old-limit)";
  auto made = makeDirs(dir);
  check(made.has_value(), "folders made down a long path: " + text(made));
  const std::string target = dir + R"(\отчёт.docx)";
  {
    auto tmp = TempFile::create(dir, ".Bericht_März-*.partial");
    check(tmp.has_value(),
          "temporary file in a long path: " + (tmp ? "ok" : tmp.error().message()));
    if (!tmp) return;
    auto wrote = tmp->write("content");
    auto mode = tmp->chmod(0600);
    auto closed = tmp->close();
    auto moved = tmp->renameTo(target);
    check(wrote && mode && closed && moved, "written and renamed: " + text(moved));
  }
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((widePath(dir) + LR"(\*.docx)").c_str(), &found);
  check(search != INVALID_HANDLE_VALUE && std::wstring(found.cFileName) == L"отчёт.docx",
        "the name on disk is the name given: " + fromWide(found.cFileName));
  if (search != INVALID_HANDLE_VALUE) ::FindClose(search);
  auto info = lstatFile(target);
  auto followed = statFile(target);
  check(info && *info && (*info)->size == 7 && followed && followed->size == 7,
        "status through a long path");
  auto read = readWholeFile(target);
  check(read && *read && **read == "content", "read whole through a long path");
  {
    std::ifstream stream(streamPath(target), std::ios::binary);
    std::string streamed((std::istreambuf_iterator<char>(stream)),
                         std::istreambuf_iterator<char>());
    check(streamed == "content", "read as a C++ stream through a long path");
  }
  check(changeMode(target, 0444) && changeMode(target, 0644), "mode changed through a long path");
  auto removed = removeFile(target);
  check(removed && !lstatFile(target).value_or(std::nullopt), "removed: " + text(removed));

  // A name outside the ANSI code page reaches a child and comes back.
  auto self = currentExecutable();
  std::string out, err;
  auto ran = runProcess({*self, {"--echo", "報告 März отчёт"}}, nullptr, outputTo(out), err);
  check(ran && out == "報告 März отчёт\n", "a child gets the name as it was: " + out);
}

// The manifest Windows reads from the program when it starts it.
void checkManifest(const std::string& exe) {
  HMODULE module = ::LoadLibraryExW(toWide(exe).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HRSRC found =
      module ? ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : nullptr;
  std::string manifest;
  if (found) {
    const char* data = static_cast<const char*>(::LockResource(::LoadResource(module, found)));
    if (data) manifest.assign(data, ::SizeofResource(module, found));
  }
  if (module) ::FreeLibrary(module);
  check(!manifest.empty(), "a manifest is embedded in " + exe);
  for (const char* part :
       {R"(level="asInvoker")", ">UTF-8</activeCodePage>", ">true</longPathAware>",
        R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)"}) {
    check(manifest.find(part) != std::string::npos, std::string("the manifest declares ") + part);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--wait") {
    ::Sleep(60000);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--echo") return echo(argc, argv);
  const std::string root =
      tempFolder() + "mervanto-check-" + std::to_string(::GetCurrentProcessId());
  ::CreateDirectoryW(toWide(root).c_str(), nullptr);
  checkUserPath(root);
  checkFiles(root);
  checkRemoveRunning(root);
  checkProcesses(root);
  checkStateFiles(root);
  checkWidePaths();
  checkEnvironment();
  checkNamesAndLongPaths(root);
  if (argc > 1) checkManifest(argv[1]);
  std::printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
