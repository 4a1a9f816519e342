#pragma once
// A throwaway PostgreSQL server of one test's own (scripts/test-postgres in
// a temporary folder), for tests that stop the database under a running
// relay: the server the other tests share is never touched.
#include <string>

namespace mervanto::relay::test {

class OwnPostgres {
 public:
  // Throws when the server cannot start (PostgreSQL not installed).
  OwnPostgres();
  ~OwnPostgres();
  OwnPostgres(const OwnPostgres&) = delete;
  OwnPostgres& operator=(const OwnPostgres&) = delete;

  // The connection URL of its database.
  const std::string& url() const { return url_; }
  // Stops the server, keeping its data: an outage.
  void halt();
  // Starts it again where it was.
  void resume();
  // Stops its processes where they are, connections left open: a host
  // that hangs. thaw() lets them run on.
  void freeze();
  void thaw();

 private:
  void script(const std::string& verb);

  // A folder of its own in /tmp, not inside a test's folder: as root the
  // server runs as nobody, who must be able to reach it.
  std::string dir_;
  std::string url_;
};

}  // namespace mervanto::relay::test
