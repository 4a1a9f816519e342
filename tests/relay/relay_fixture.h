#pragma once
// An in-process relay on a free loopback port with its own data and mail
// folders and a clock the test can move forward, plus an HTTP client.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "relay/relay.h"
#include "support/temp_dir.h"

namespace mervanto::relay::test {

class RunningRelay {
 public:
  // config's data and mail folders, port, public URL and clock are filled in
  // here, and its database unless it names one; port 0 picks a free one.
  explicit RunningRelay(const std::filesystem::path& dir, RelayConfig config = {}, int port = 0);
  ~RunningRelay();

  Relay& relay() { return *relay_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Client client() const;
  // Moves the relay's clock forward.
  void advance(std::chrono::seconds by) { offset_ += by.count(); }
  void stop();

 private:
  std::unique_ptr<Relay> relay_;
  std::thread thread_;
  int port_ = 0;
  std::shared_ptr<std::atomic<int64_t>> offsetHolder_;
  std::atomic<int64_t>& offset_;
};

// A reply as the tests look at it.
struct Answer {
  int status = 0;
  Json body;
  std::string raw;
  httplib::Headers headers;
};
Answer answer(const httplib::Result& r);

Answer postJson(httplib::Client& c, const std::string& path, const Json& body,
                const std::string& token = "");
Answer getJson(httplib::Client& c, const std::string& path, const std::string& token = "");
Answer deleteJson(httplib::Client& c, const std::string& path, const std::string& token = "");

struct UploadForm {
  std::string recipient, fingerprint, ttl = "24", downloads = "1";
  std::string content = "sealed bytes";
};
Answer upload(httplib::Client& c, const std::string& token, const UploadForm& form);

// An account that exists and is signed in, made straight in the storage: for
// tests of what comes after sign-in. Gives the bearer token.
std::string accountWithToken(Relay& relay, const std::string& email,
                             const std::string& fingerprint);

// Runs `mervanto-relay admin` in process on the records and data folder of
// the relay in dir: args are the verb, its argument and options such as
// --json; --data and --database are added. now is the relay's clock. Gives
// standard output, or the error.
Result<std::string> runAdminOn(const std::filesystem::path& dir, std::vector<std::string> args,
                               int64_t now);

}  // namespace mervanto::relay::test
