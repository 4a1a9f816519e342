// interrupt-run.exe: a test-only program that presses Ctrl-C on the console
// it shares with another program, and then looks for what that program left
// running.
//
//   interrupt-run.exe GO PROGRAM [ARGS...]
//
// It starts PROGRAM with the arguments on its own console, waits (at most
// two minutes) until the file GO exists, and then sends Ctrl-C to every
// process on the console through GenerateConsoleCtrlEvent, as a key press
// would (it ignores the event itself). It waits (at most a minute) for the
// program to end and prints "exit=N". Any process the program started,
// directly or further down, that is still running then is printed as
// "left=NAME" and makes the exit status 1. (Wine 8 has no Ctrl-Break for
// GenerateConsoleCtrlEvent, and it needs a console: run it on a terminal.)
#include <windows.h>
// tlhelp32.h needs windows.h first.
#include <tlhelp32.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

bool exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// Every process still running below root, by parent ids.
int reportLeftovers(DWORD root) {
  std::set<DWORD> family{root};
  int left = 0;
  // A child listed after its own children is found on a later pass.
  for (int pass = 0; pass < 4; ++pass) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
      if (family.count(entry.th32ParentProcessID) && !family.count(entry.th32ProcessID)) {
        family.insert(entry.th32ProcessID);
        std::printf("left=%ls\n", entry.szExeFile);
        ++left;
      }
    }
    CloseHandle(snap);
  }
  return left;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 3) {
    std::fprintf(stderr, "usage: interrupt-run GO PROGRAM [ARGS...]\n");
    return 2;
  }
  const wchar_t* go = argv[1];
  std::wstring line = quoted(argv[2]);
  for (int i = 3; i < argc; ++i) line += L" " + quoted(argv[i]);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    std::fprintf(stderr, "interrupt-run: could not start the program (%lu)\n", GetLastError());
    return 2;
  }
  // Ignoring Ctrl-C from here on is not passed to the program, which was
  // started before.
  SetConsoleCtrlHandler(nullptr, TRUE);
  for (int waited = 0; !exists(go); waited += 50) {
    if (waited > 120000 || WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) {
      std::fprintf(stderr, "interrupt-run: the program ended or never got there\n");
      TerminateProcess(pi.hProcess, 1);
      return 2;
    }
  }
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    std::fprintf(stderr, "interrupt-run: GenerateConsoleCtrlEvent failed (%lu)\n", GetLastError());
    TerminateProcess(pi.hProcess, 1);
    return 2;
  }
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "interrupt-run: the program did not end\n");
    TerminateProcess(pi.hProcess, 1);
    return 2;
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  std::printf("exit=%lu\n", code);
  std::fflush(stdout);
  return reportLeftovers(pi.dwProcessId) == 0 ? 0 : 1;
}
