// The whole road of get's payload after gpg: decrypted bytes through the
// bounded pipe into the signature check, the content into memory, and the
// sender's file name made safe. The length's parity picks whether the key is
// current or retired, as in the signed-message target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "cli/transfer/bounded_pipe.h"
#include "cli/transfer/file_names.h"
#include "openpgp/io.h"
#include "fixed_key.h"
#include "openpgp/key_reader.h"
#include "openpgp/signed_message.h"
#include "payload_key.h"

namespace {

using namespace mervanto;
using namespace mervanto::openpgp;

// Far above every seed's content, small enough that a bomb ends at once.
constexpr uint64_t kMaxContent = 64 * 1024;

const Key& signerKey() { return readFixedKey(kPayloadKey); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Time retired = size % 2 == 0 ? Time() : Time::fromUnix(1700000000);
  // gpg writes in small pieces; a pipe roomy enough for all of them keeps
  // this to one thread.
  BoundedPipe plaintext(size + 1);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at < bytes.size(); at += 4096) {
    if (!plaintext.write(bytes.substr(at, 4096))) std::abort();
  }
  plaintext.closeWrite();
  BufferSink content;
  auto name = verifySigned(plaintext, signerKey(), retired, content, kMaxContent);
  plaintext.closeRead();
  if (content.bytes.size() > kMaxContent) std::abort();
  if (!name) return 0;
  std::string safe = safeFilename(*name);
  if (safe.empty() || safe.size() > 200 || safe.front() == '.') std::abort();
  for (unsigned char c : safe) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') std::abort();
  }
  return 0;
}
