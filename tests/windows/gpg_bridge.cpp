// gpg-bridge.exe: a test-only stand-in for gpg.exe under Wine. A Windows
// program started by Wine can start a Linux program, but gets no usable
// process handle, redirected streams or exit status back, so mervanto.exe
// cannot drive the Linux gpg itself. This program, named by MERVANTO_GPG,
// hands its arguments, its standard input and GNUPGHOME over loopback TCP to
// gpg_bridge_host.py, which runs the real gpg and sends back its standard
// output, standard error and exit status; the bridge passes them on as its
// own. Arguments that are absolute Windows paths (the status file, the file
// to sign) are turned into the Unix paths Wine maps them to.
//
// Frames both ways: one type byte, a 4-byte big-endian length, the data.
//   to the host:   'A' argument, 'H' GNUPGHOME, 'G' (arguments done),
//                  'I' standard input, 'E' end of standard input
//   from the host: 'O' standard output, 'R' standard error, 'X' exit status
//                  (4 bytes, big-endian)
// The host's port is in MERVANTO_GPG_BRIDGE_PORT.
// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

SOCKET host = INVALID_SOCKET;

bool sendAll(const char* data, size_t n) {
  while (n > 0) {
    int sent = send(host, data, static_cast<int>(n), 0);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

bool recvAll(char* data, size_t n) {
  while (n > 0) {
    int got = recv(host, data, static_cast<int>(n), 0);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool sendFrame(char type, const std::string& data) {
  uint32_t n = static_cast<uint32_t>(data.size());
  char head[5] = {type, char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return sendAll(head, 5) && sendAll(data.data(), data.size());
}

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// "C:\users\me\Temp\x" as the Unix path Wine keeps it at; other text as it is.
std::string unixPath(const wchar_t* arg) {
  bool windowsPath = std::iswalpha(arg[0]) && arg[1] == L':' && (arg[2] == L'\\' || arg[2] == L'/');
  if (!windowsPath) return utf8(arg);
  using Convert = char*(CDECL*)(const wchar_t*);
  auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) return utf8(arg);
  char* path = convert(arg);
  if (!path) return utf8(arg);
  std::string out(path);
  HeapFree(GetProcessHeap(), 0, path);
  return out;
}

void pumpStandardInput() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string buf(65536, '\0');
  for (;;) {
    DWORD got = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE ||
        !ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) || got == 0)
      break;
    if (!sendFrame('I', buf.substr(0, got))) return;
  }
  sendFrame('E', "");
}

void writeAll(HANDLE out, const std::string& data) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    DWORD wrote = 0;
    if (!WriteFile(out, p, static_cast<DWORD>(n), &wrote, nullptr) || wrote == 0) return;
    p += wrote;
    n -= wrote;
  }
}

int fail(const char* what) {
  std::fprintf(stderr, "gpg-bridge: %s\n", what);
  return 2;
}

}  // namespace

int main() {
  const char* port = std::getenv("MERVANTO_GPG_BRIDGE_PORT");
  if (!port) return fail("MERVANTO_GPG_BRIDGE_PORT is not set");
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return fail("no sockets");
  host = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (host == INVALID_SOCKET || connect(host, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("cannot reach the bridge host");

  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; i < argc; ++i) {
    if (!sendFrame('A', unixPath(argv[i]))) return fail("lost the bridge host");
  }
  if (const char* home = std::getenv("GNUPGHOME")) sendFrame('H', home);
  if (!sendFrame('G', "")) return fail("lost the bridge host");
  std::thread(pumpStandardInput).detach();

  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  for (;;) {
    char head[5];
    if (!recvAll(head, 5)) return fail("lost the bridge host");
    uint32_t n = (uint32_t(uint8_t(head[1])) << 24) | (uint32_t(uint8_t(head[2])) << 16) |
                 (uint32_t(uint8_t(head[3])) << 8) | uint32_t(uint8_t(head[4]));
    std::string data(n, '\0');
    if (!recvAll(data.data(), n)) return fail("lost the bridge host");
    if (head[0] == 'O') writeAll(out, data);
    if (head[0] == 'R') writeAll(err, data);
    if (head[0] == 'X' && n == 4) {
      // Exit at once: the input pump may still be blocked in a read.
      ExitProcess((uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                  (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3])));
    }
  }
}
