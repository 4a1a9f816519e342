/*
 * Runs the relay as a child process: the constructor picks a port, spawns the program and waits
 * until it accepts connections, and stop ends and reaps it. pid_ ties these steps together: it is
 * positive while there is a child to stop and -1 once awaitListening or stop has reaped it.
 * mailedCode needs no process, only the folder the mails are written to.
 */
#include "support/relay_process.h"

#include <stdlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/loopback.h"
#include "support/temp_dir.h"

extern char** environ;

namespace mervanto::test {
namespace fs = std::filesystem;

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// Binds to port 0, reads back the port the kernel assigned and closes the socket. Nothing reserves
// the number afterwards, so a caller must be ready to lose it.
int freeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket failed");
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    throw std::runtime_error("could not find a free port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

RelayProcess::RelayProcess(const fs::path& dir, std::vector<std::string> extraArgs)
    : dir_(dir), mailDir_(dir / "mail") {
  // Another process may take the port between the check and the start; then
  // the relay fails to bind and another port is tried.
  const bool tls = std::find(extraArgs.begin(), extraArgs.end(), "--tls-cert") != extraArgs.end();
  // Only a relay that ends by itself leads to another attempt; one that runs but does not accept
  // within 20 seconds is stopped and reported at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freeLoopbackPort();
    // Rebuilt on each attempt, because the relay is told its own URL, port included.
    url_ = (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
    // A benchmark may point at another build of the relay to compare.
    const char* other = ::getenv("MERVANTO_RELAY_PROGRAM");
    std::vector<std::string> args = {other && *other ? other : MERVANTO_RELAY_BIN,
                                     "--listen", "127.0.0.1:" + std::to_string(port_),
                                     "--public-url", url_,
                                     "--data", (dir / "data").string(),
                                     "--mail-dir", mailDir_.string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string logPath = (dir / "relay.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Appending keeps what earlier attempts logged, so the final exception shows them all.
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start " + args[0]);

    if (awaitListening(port_, pid_, std::chrono::seconds(20))) return;
    if (pid_ > 0) {
      // The destructor does not run when a constructor throws, so the child has to be ended here.
      stop();
      throw std::runtime_error("the relay did not start listening:\n" + log());
    }
  }
  throw std::runtime_error("the relay could not start:\n" + log());
}

RelayProcess::~RelayProcess() { stop(); }

int RelayProcess::stop() {
  // Lets a test stop the relay itself: the destructor's later call finds -1 and does nothing.
  if (pid_ <= 0) return 0;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A relay that SIGTERM (15) kills outright gives 128 + 15 = 143; one that handles it gives its
  // own exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string mailedCode(const fs::path& mailDir, const std::string& email) {
  std::error_code ec;
  std::vector<fs::path> mails;
  // With ec a missing folder yields no entries instead of throwing, and the result is empty.
  for (const auto& e : fs::directory_iterator(mailDir, ec)) {
    if (e.path().extension() == ".eml") mails.push_back(e.path());
  }
  // Names begin with the time the mail was written, so the last is newest.
  std::sort(mails.begin(), mails.end());
  static const std::regex code(R"(\b[A-Z]{4}-[A-Z]{4}\b)");
  for (auto it = mails.rbegin(); it != mails.rend(); ++it) {
    std::string text = readFile(*it);
    if (text.find("\r\nTo: " + email + "\r\n") == std::string::npos) continue;
    // Searching from the blank line on keeps header text from being taken for a code.
    std::string body = text.substr(text.find("\r\n\r\n"));
    std::smatch m;
    if (std::regex_search(body, m, code)) return m.str();
  }
  return {};
}

std::string RelayProcess::log() const { return readFile(dir_ / "relay.log"); }

}  // namespace mervanto::test
