#pragma once
// The real mervanto-relay program for end-to-end tests: started on a free
// loopback port with its own data folder and --mail-dir, stopped (SIGTERM,
// then waited for) when the object goes. Registration codes are read from
// the mails it writes.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mervanto::test {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freeLoopbackPort();

// The newest registration code (ABCD-EFGH) that a relay started with
// --mail-dir mailDir wrote to the address; empty when there is none.
std::string mailedCode(const std::filesystem::path& mailDir, const std::string& email);

class RelayProcess {
 public:
  // dir receives data/, mail/ and relay.log. extraArgs go after the standard
  // ones (limits, for example); with --tls-cert among them the relay serves
  // HTTPS and url() says so.
  explicit RelayProcess(const std::filesystem::path& dir, std::vector<std::string> extraArgs = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // The canonical URL clients use: http(s)://127.0.0.1:PORT.
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& mailDir() const { return mailDir_; }
  // The newest registration code mailed to the address; empty when none.
  std::string codeFor(const std::string& email) const { return mailedCode(mailDir_, email); }
  // Everything the relay has logged so far.
  std::string log() const;
  // Stops it and waits; gives the exit status (or 128 + signal).
  int stop();

 private:
  std::filesystem::path dir_, mailDir_;
  std::string url_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace mervanto::test
