#pragma once
// SHA-256 over bytes as they pass, and over short texts (tokens, codes).
#include <memory>
#include <string>
#include <string_view>

namespace mervanto::relay {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  std::string hexDigest();  // lower-case; call once

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256Hex(std::string_view text);

}  // namespace mervanto::relay
