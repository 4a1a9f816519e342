// Our side of the differential check on signed messages (differential.sh):
//   message_verdict KEY.asc MESSAGE ORIGINAL
// reads the signed MESSAGE (binary or armored) as get does, against the
// first key in KEY.asc, and prints "good" when the signature holds and the
// content is ORIGINAL's, or what is wrong.
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>

#include "openpgp/armor.h"
#include "openpgp/key_reader.h"
#include "openpgp/signed_message.h"

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mervanto;
  using namespace mervanto::openpgp;
  if (argc != 4) {
    fmt::print(stderr, "usage: message_verdict KEY.asc MESSAGE ORIGINAL\n");
    return 2;
  }
  auto keys = readArmoredKeys(slurp(argv[1]));
  if (!keys || keys->empty()) {
    fmt::print("error: no key\n");
    return 1;
  }
  std::string message = slurp(argv[2]);
  Bytes bytes(message.begin(), message.end());
  if (message.starts_with("-----BEGIN")) {
    auto block = decodeArmor(message);
    if (!block) {
      fmt::print("error: {}\n", block.error().message());
      return 1;
    }
    bytes = std::move(block->data);
  }
  MemorySource in(bytes);
  BufferSink content;
  auto name = verifySigned(in, keys->front(), Time{}, content, uint64_t(1) << 32);
  if (!name) {
    fmt::print("error: {}\n", name.error().message());
    return 1;
  }
  std::string got(content.bytes.begin(), content.bytes.end()), want = slurp(argv[3]);
  if (got != want) {
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    fmt::print("error: the content differs from byte {} on ({} bytes, the original {})\n", at,
               got.size(), want.size());
    return 1;
  }
  fmt::print("good\n");
  return 0;
}
