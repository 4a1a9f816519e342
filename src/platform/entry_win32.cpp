// The entry on Windows: arguments from the UTF-16 command line, and standard
// streams that write the program's UTF-8 as the handle behind them needs it.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>

#include "platform/entry.h"
#include "platform/text_win32.h"

namespace mervanto {
namespace {

// How many bytes at the end of the text begin a UTF-8 sequence that has not
// come whole yet (0 to 3).
size_t incompleteTail(const char* text, size_t size) {
  for (size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto c = static_cast<unsigned char>(text[size - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// The errno value a failed write reports, for the message about standard
// output that names the cause.
int errnoFor(DWORD code) {
  switch (code) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EIO;
  }
}

// A stream buffer over one standard handle. A console is given UTF-16
// through WriteConsoleW (a character cut between two writes is held back
// until it is whole), anything else the bytes through WriteFile.
class StandardHandleBuffer : public std::streambuf {
 public:
  explicit StandardHandleBuffer(DWORD which) : handle_(::GetStdHandle(which)) {
    DWORD mode = 0;
    console_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE &&
               ::GetConsoleMode(handle_, &mode) != 0;
    // The progress line redraws itself with terminal sequences, which a
    // Windows 10 console acts on only when asked to (else it shows them).
    if (console_) ::SetConsoleMode(handle_, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    setp(buffer_, buffer_ + sizeof buffer_);
  }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    const auto size = static_cast<size_t>(pptr() - pbase());
    const size_t whole = console_ ? size - incompleteTail(pbase(), size) : size;
    const bool ok = console_ ? writeConsole(pbase(), whole) : writeBytes(pbase(), whole);
    // What was not written stays at the front: a held-back character, or
    // everything after a failure (a later flush tries it again).
    const size_t kept = ok ? size - whole : size;
    if (ok && kept > 0) std::memmove(buffer_, pbase() + whole, kept);
    setp(buffer_, buffer_ + sizeof buffer_);
    pbump(static_cast<int>(kept));
    return ok;
  }

  bool failed() {
    errno = errnoFor(::GetLastError());
    return false;
  }

  bool writeBytes(const char* data, size_t size) {
    while (size > 0) {
      DWORD wrote = 0;
      if (!::WriteFile(handle_, data, static_cast<DWORD>(size), &wrote, nullptr)) return failed();
      data += wrote;
      size -= wrote;
    }
    return true;
  }

  bool writeConsole(const char* data, size_t size) {
    std::wstring text = toWide(std::string_view(data, size));
    const wchar_t* at = text.data();
    size_t left = text.size();
    while (left > 0) {
      DWORD wrote = 0;
      if (!::WriteConsoleW(handle_, at, static_cast<DWORD>(left), &wrote, nullptr)) {
        return failed();
      }
      at += wrote;
      left -= wrote;
    }
    return true;
  }

  HANDLE handle_;
  bool console_;
  char buffer_[4096];
};

}  // namespace

std::vector<std::string> commandLineArguments(int /*argc*/, char** /*argv*/) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (!wide) return args;
  for (int i = 1; i < count; ++i) args.push_back(fromWide(wide[i]));
  ::LocalFree(wide);
  return args;
}

void setUpStandardStreams() {
  // Never destroyed: the streams are flushed at exit, after main returns.
  static auto* out = new StandardHandleBuffer(STD_OUTPUT_HANDLE);
  static auto* err = new StandardHandleBuffer(STD_ERROR_HANDLE);
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
  // What still goes through C stdio (a library's log line) keeps its line
  // ends as written, like the streams.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace mervanto
