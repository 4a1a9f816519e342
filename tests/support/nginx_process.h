#pragma once
// Debian's nginx as a test's own process: its prefix, configuration, logs,
// pid file and temporary folders all in a folder of the test's, the master
// in the foreground (daemon off) as a child of the test, listening on a free
// loopback port. Stopped, and waited for, when the object goes.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace mervanto::test {

class NginxProcess {
 public:
  // site(port) gives what goes into the http block (upstreams and servers)
  // for nginx listening on 127.0.0.1:port: the port given, or with 0 a free
  // one (another is tried if that is taken before nginx binds it). Throws,
  // with nginx's own words, when it does not come up.
  NginxProcess(const std::filesystem::path& dir, const std::function<std::string(int port)>& site,
               int port = 0);
  ~NginxProcess();
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  int port() const { return port_; }
  // Its error log and what it wrote to standard error.
  std::string log() const;

 private:
  void stop();

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace mervanto::test
