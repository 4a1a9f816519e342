// Child processes on Windows.
//
// A bare name is searched on PATH only (never the current folder), trying the
// extensions of PATHEXT; a name that ends in one of them is taken as it is.
// The command line is quoted so that the child's C runtime splits it back
// into exactly the given arguments. Standard error and standard input have a
// thread each, standard output is read on the calling thread into the sink.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <thread>
#include <utility>

#include "core/wipe.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/text_win32.h"

namespace mervanto {
namespace {

constexpr DWORD kChunk = 64 * 1024;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      close();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { close(); }
  HANDLE get() const { return h_; }
  bool open() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void close() {
    if (open()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

struct Pipe {
  Handle read, write;
};

// A pipe whose `childEnd` end is inherited by the child and the other is not.
Result<Pipe> makePipe(bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE r, w;
  if (!CreatePipe(&r, &w, &sa, 0)) {
    return fail("could not create a pipe: {}", systemErrorText(GetLastError()));
  }
  Pipe p{Handle(r), Handle(w)};
  SetHandleInformation(childReads ? p.write.get() : p.read.get(), HANDLE_FLAG_INHERIT, 0);
  return p;
}

std::wstring lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return std::towlower(c); });
  return s;
}

std::vector<std::wstring> programExtensions() {
  std::wstring list = L".com;.exe;.bat;.cmd";
  if (DWORD n = GetEnvironmentVariableW(L"PATHEXT", nullptr, 0)) {
    std::wstring v(n, L'\0');
    v.resize(GetEnvironmentVariableW(L"PATHEXT", v.data(), n));
    if (!v.empty()) list = v;
  }
  std::vector<std::wstring> exts;
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t semi = list.find(L';', at);
    std::wstring e = list.substr(at, semi - at);
    if (!e.empty()) exts.push_back(lower(e[0] == L'.' ? e : L"." + e));
    if (semi == std::wstring::npos) break;
    at = semi + 1;
  }
  return exts;
}

bool hasExtension(const std::wstring& name, const std::vector<std::wstring>& exts) {
  std::wstring l = lower(name);
  return std::any_of(exts.begin(), exts.end(), [&](const std::wstring& e) {
    return l.size() >= e.size() && l.compare(l.size() - e.size(), e.size(), e) == 0;
  });
}

bool isFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The program file for a name: the name itself when it has a program
// extension, else the name with the first extension that names a file.
std::optional<std::wstring> programFile(const std::wstring& name,
                                        const std::vector<std::wstring>& exts) {
  if (hasExtension(name, exts)) return isFile(name) ? std::optional(name) : std::nullopt;
  for (const std::wstring& e : exts) {
    if (isFile(name + e)) return name + e;
  }
  return std::nullopt;
}

bool isAbsoluteFolder(const std::wstring& dir) {
  return (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
         dir.starts_with(L"\\\\");
}

// Quotes one argument the way the C runtime reads it back.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The started child. Unless it has been waited for, the destructor ends it.
class Child {
 public:
  Child(PROCESS_INFORMATION pi, ProcessStop* caller)
      : process_(pi.hProcess),
        thread_(pi.hThread),
        stop_([h = pi.hProcess] { TerminateProcess(h, 1); }),
        caller_(caller) {
    if (caller_) caller_->attach([h = pi.hProcess] { TerminateProcess(h, 1); });
  }
  ~Child() {
    if (!waited_) {
      TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), INFINITE);
    }
    // The handle closes after this: no kill may come through it then.
    if (caller_) caller_->detach();
  }
  void kill() { TerminateProcess(process_.get(), 1); }
  Result<> wait() {
    WaitForSingleObject(process_.get(), INFINITE);
    waited_ = true;
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    if (code == 0) return {};
    return fail("exit status {}", code);
  }

 private:
  Handle process_, thread_;
  bool waited_ = false;
  OnInterrupt stop_;  // an interrupted run stops the child too
  ProcessStop* caller_;
};

}  // namespace

Result<std::string> findProgram(const std::string& program) {
  std::wstring name = toWide(program);
  std::vector<std::wstring> exts = programExtensions();
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    // A path with a program extension is started as it is; a failure to
    // start it is the start's own error.
    if (hasExtension(name, exts)) return program;
    if (auto file = programFile(name, exts)) return fromWide(*file);
    return Unexpected(Error(program + ": no program file there", ErrorKind::notFound));
  }
  if (!name.empty()) {
    std::wstring path;
    if (DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0)) {
      path.resize(n);
      path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
    }
    std::size_t at = 0;
    while (at <= path.size()) {
      std::size_t semi = path.find(L';', at);
      std::wstring dir = path.substr(at, semi - at);
      if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
        dir = dir.substr(1, dir.size() - 2);
      }
      if (isAbsoluteFolder(dir)) {
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        if (auto file = programFile(dir + name, exts)) return fromWide(*file);
      }
      if (semi == std::wstring::npos) break;
      at = semi + 1;
    }
  }
  return Unexpected(Error(program + ": not found on PATH", ErrorKind::notFound));
}

namespace {

// An environment block for CreateProcessW with the spec's variables set on
// top of this process's own (names compare without regard to case, as
// Windows does); empty when the child simply inherits.
std::wstring childEnvironment(const ProcessSpec& spec) {
  std::wstring block;
  if (spec.env.empty()) return block;
  auto sameName = [](std::wstring_view entry, const std::wstring& name) {
    if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (std::towupper(entry[i]) != std::towupper(name[i])) return false;
    return true;
  };
  std::vector<std::pair<std::wstring, std::wstring>> set;
  for (const auto& [name, value] : spec.env) set.emplace_back(toWide(name), toWide(value));
  if (wchar_t* inherited = GetEnvironmentStringsW()) {
    for (const wchar_t* e = inherited; *e; e += std::wcslen(e) + 1) {
      std::wstring_view entry(e);
      bool replaced = false;
      for (const auto& kv : set) replaced = replaced || sameName(entry, kv.first);
      if (!replaced) block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(inherited);
  }
  for (const auto& [name, value] : set) block.append(name + L"=" + value).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

Result<> runProcess(const ProcessSpec& spec, const ProcessInput* in, const ProcessOutput& out,
                    const ProcessOutput& err) {
  auto path = findProgram(spec.program);
  if (!path) return fail(path.error());

  std::optional<Pipe> inPipe;
  if (in) {
    auto p = makePipe(true);
    if (!p) return fail(p.error());
    inPipe = std::move(*p);
  }
  auto outPipe = makePipe(false);
  if (!outPipe) return fail(outPipe.error());
  auto errPipe = makePipe(false);
  if (!errPipe) return fail(errPipe.error());
  Handle nul;
  if (!in) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    nul = Handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr));
  }

  std::wstring line;
  appendQuoted(line, toWide(spec.program));
  for (const std::string& a : spec.args) {
    line += L' ';
    appendQuoted(line, toWide(a));
  }

  // Only the three handles are handed down, not every inheritable one.
  HANDLE handles[3] = {in ? inPipe->read.get() : nul.get(), outPipe->write.get(),
                       errPipe->write.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof(handles),
                            nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = handles[0];
  si.StartupInfo.hStdOutput = handles[1];
  si.StartupInfo.hStdError = handles[2];
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  std::wstring app = toWide(*path);
  std::wstring environment = childEnvironment(spec);
  BOOL started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                                CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                environment.empty() ? nullptr : environment.data(), nullptr,
                                &si.StartupInfo, &pi);
  DWORD startError = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!started) return fail("could not start {}: {}", *path, systemErrorText(startError));
  Child child(pi, spec.stop);
  outPipe->write.close();
  errPipe->write.close();
  if (inPipe) inPipe->read.close();
  nul.close();

  // Standard error goes to its sink from this thread. After a sink's error
  // the rest is still read, unkept, so that the child never blocks on it.
  std::thread errReader([&] {
    std::vector<char> buf(kChunk);
    DWORD got;
    bool taking = true;
    while (ReadFile(errPipe->read.get(), buf.data(), kChunk, &got, nullptr) && got > 0) {
      if (taking && !err(std::string_view(buf.data(), got))) taking = false;
    }
    wipeMemory(buf.data(), buf.size());
  });
  Result<> inResult;
  std::optional<std::thread> inWriter;
  if (inPipe) {
    inWriter.emplace([&] {
      std::vector<char> buf(kChunk);
      while (true) {
        auto got = (*in)(std::span<char>(buf.data(), buf.size()));
        if (!got) {
          inResult = Unexpected(got.error());
          child.kill();  // ends the output too, so the reading below returns
          break;
        }
        if (*got == 0) break;
        DWORD put = 0;
        // A child that stopped reading is no error of ours.
        if (!WriteFile(inPipe->write.get(), buf.data(), static_cast<DWORD>(*got), &put, nullptr)) {
          break;
        }
      }
      inPipe->write.close();
    });
  }

  Result<> outResult;
  std::vector<char> buf(kChunk);
  DWORD got;
  while (ReadFile(outPipe->read.get(), buf.data(), kChunk, &got, nullptr) && got > 0) {
    if (auto ok = out(std::string_view(buf.data(), got)); !ok) {
      outResult = ok;
      child.kill();
      break;
    }
  }
  outPipe->read.close();
  if (inWriter) inWriter->join();
  auto ended = child.wait();
  errReader.join();
  wipeMemory(buf.data(), buf.size());
  if (!outResult) return outResult;
  if (!inResult) return inResult;
  return ended;
}

}  // namespace mervanto
