#pragma once
// An in-process server for the key endpoint only, on a loopback port: it
// answers GET /api/users/EMAIL/key with the reply set for EMAIL, or 404.
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/records.h"

namespace mervanto::test {

class KeyServer {
 public:
  KeyServer();
  ~KeyServer();
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& base() const { return base_; }
  void set(const std::string& email, const keyReply& reply);
  // The request targets as they arrived, still percent-encoded.
  std::vector<std::string> targets() const;

 private:
  httplib::Server http_;
  std::thread thread_;
  std::string base_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> replies_;  // email → JSON body
  std::vector<std::string> targets_;
};

}  // namespace mervanto::test
