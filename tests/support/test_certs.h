#pragma once
// Certificates for HTTPS tests, made with the openssl tool in a folder of the
// caller's: a test CA ("ca.pem", "ca.key"), a server certificate for
// 127.0.0.1 signed by it ("server.pem", "server.key"), and a self-signed
// certificate for the same address ("self.pem", "self.key").
#include <filesystem>
#include <string>

namespace mervanto::test {

class TestCertificates {
 public:
  explicit TestCertificates(std::filesystem::path dir);

  // False when openssl failed; log() then says why.
  bool made() const { return made_; }
  std::string log() const;
  // The path of one of the files named above.
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
  bool made_ = false;
};

}  // namespace mervanto::test
