#pragma once
// One user of the real program in end-to-end tests: an email, a throwaway
// GnuPG home with their key, and a configuration folder of their own.
#include <string>
#include <utility>

#include "support/gpg_home.h"
#include "support/temp_dir.h"

namespace mervanto::test {

struct Person {
  explicit Person(std::string address) : email(std::move(address)) {}
  std::string email;
  GpgHome gpg;
  TempDir config;
  std::string fingerprint;  // set once a key is made
};

}  // namespace mervanto::test
