/*
 * Writes a shell script into the given folder and runs it with bash, keeping its output in
 * make.log and its success in made_.
 */
#include "support/test_certs.h"

#include <cstdlib>

#include "support/temp_dir.h"

namespace mervanto::test {

TestCertificates::TestCertificates(std::filesystem::path dir) : dir_(std::move(dir)) {
  // set -e ends the script at the first failing command, so its exit status speaks for them all.
  // $K stays unquoted so that the shell splits it into separate options.
  writeFile(dir_ / "make.sh", R"(set -e
K="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $K -keyout ca.key -out ca.pem -days 2 -subj "/CN=Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
openssl req $K -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
printf "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n" > ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile ext -out server.pem
openssl req -x509 $K -keyout self.key -out self.pem -days 2 -subj "/CN=127.0.0.1" \
  -addext subjectAltName=IP:127.0.0.1
)");
  std::string cmd = "cd '" + dir_.string() + "' && bash make.sh >make.log 2>&1";
  made_ = std::system(cmd.c_str()) == 0;
}

std::string TestCertificates::log() const { return readFile(dir_ / "make.log"); }

}  // namespace mervanto::test
