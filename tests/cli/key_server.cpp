/*
 * Runs the HTTP listener on its own thread while the test's thread stores replies and reads back
 * requests. One mutex guards both the reply map and the target list, which the two sides share.
 */
#include "key_server.h"

#include <chrono>

#include "core/json.h"

namespace mervanto::test {

KeyServer::KeyServer() {
  http_.Get(R"(/api/users/(.*)/key)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    targets_.push_back(req.target);
    // The path is matched after percent-decoding, so replies are keyed by the plain email, while
    // targets_ keeps the raw form.
    auto found = replies_.find(req.matches[1].str());
    if (found == replies_.end()) {
      res.status = 404;
      res.set_content(R"({"error":"not_found","message":"no such user"})", "application/json");
      return;
    }
    res.set_content(found->second, "application/json");
  });
  // Binding before the thread starts makes the port known for base_.
  int port = http_.bind_to_any_port("127.0.0.1");
  base_ = "http://127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { http_.listen_after_bind(); });
  // Waits at most about five seconds (500 × 10 ms).
  for (int i = 0; i < 500 && !http_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

KeyServer::~KeyServer() {
  // Stopping makes the listen call return; otherwise join would block.
  http_.stop();
  thread_.join();
}

void KeyServer::set(const std::string& email, const keyReply& reply) {
  Json history = Json::array();
  for (const historyEntry& e : reply.History) {
    Json entry = {{"fingerprint", e.Fingerprint}, {"public_key", e.PublicKey}};
    // Without a transition the field is omitted, not sent as null.
    if (e.Transition) {
      entry["transition"] = {{"statement", e.Transition->Statement},
                             {"old_signature", e.Transition->OldSignature},
                             {"new_signature", e.Transition->NewSignature}};
    }
    history.push_back(entry);
  }
  Json body = {{"email", reply.Email},
               {"fingerprint", reply.Fingerprint},
               {"public_key", reply.PublicKey},
               {"history", history}};
  std::lock_guard lock(mu_);
  replies_[email] = body.dump();
}

std::vector<std::string> KeyServer::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

}  // namespace mervanto::test
