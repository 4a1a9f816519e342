#include "support/nginx_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "support/command.h"
#include "support/loopback.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace mervanto::test {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

std::string mainConfig(const fs::path& dir, const std::string& site) {
  std::string d = dir.string();
  // As root the workers would switch to a user who cannot use the test's
  // folder; they stay root, which is harmless for a loopback test.
  std::string user = ::geteuid() == 0 ? "user root root;\n" : "";
  return "daemon off;\nworker_processes 1;\n" + user + "pid " + d + "/nginx.pid;\nerror_log " + d +
         "/error.log info;\nevents { worker_connections 256; }\nhttp {\n  access_log " + d +
         "/access.log;\n  client_body_temp_path " + d + "/tmp/body;\n  proxy_temp_path " + d +
         "/tmp/proxy;\n  fastcgi_temp_path " + d + "/tmp/fastcgi;\n  uwsgi_temp_path " + d +
         "/tmp/uwsgi;\n  scgi_temp_path " + d + "/tmp/scgi;\n" + site + "\n}\n";
}

}  // namespace

NginxProcess::NginxProcess(const fs::path& dir, const std::function<std::string(int)>& site,
                           int port)
    : dir_(dir) {
  if (::access(kNginx, X_OK) != 0) {
    throw std::runtime_error(std::string(kNginx) + " is missing: scripts/deps installs nginx-light");
  }
  fs::create_directories(dir / "tmp");
  // Another process may take the port between the check and the start; then
  // nginx cannot bind and another port is tried.
  for (int attempt = 0; attempt < (port ? 1 : 5); ++attempt) {
    port_ = port ? port : freeLoopbackPort();
    writeFile(dir / "nginx.conf", mainConfig(dir, site(port_)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (dir / "nginx.out").string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    try {
      pid_ = spawnCommand({kNginx, "-p", dir.string() + "/", "-c", (dir / "nginx.conf").string(),
                           "-e", (dir / "error.log").string()},
                          {}, actions);
    } catch (...) {
      posix_spawn_file_actions_destroy(&actions);
      throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (awaitListening(port_, pid_, std::chrono::seconds(20))) return;
    if (pid_ > 0) {
      stop();
      throw std::runtime_error("nginx did not start listening:\n" + log());
    }
  }
  throw std::runtime_error("nginx could not start:\n" + log());
}

NginxProcess::~NginxProcess() { stop(); }

void NginxProcess::stop() {
  if (pid_ <= 0) return;
  // SIGTERM is nginx's fast shutdown: the master ends its workers and exits.
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string NginxProcess::log() const {
  std::error_code ec;
  std::string text;
  for (const char* name : {"nginx.out", "error.log"}) {
    if (fs::exists(dir_ / name, ec)) text += readFile(dir_ / name);
  }
  return text;
}

}  // namespace mervanto::test
