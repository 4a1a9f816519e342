// A relay reply as the client reads it: the first byte picks the record the
// caller expects, the second the status, the rest is the body. Every record
// type the client reads goes through decodeResponse, so a 300-or-more status
// reads the error body instead, as it would.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/client.h"
#include "net/records.h"

namespace {

using namespace mervanto;

constexpr int kStatuses[] = {200, 201, 204, 299, 300, 302, 400, 401, 403, 404, 409, 410, 413, 429, 500, 503};

template <class T>
void decode(const Reply& reply, std::string_view body) {
  T record;
  auto r = decodeResponse(reply, body, into(record));
  // The error is what the user reads: make it once, as the caller would.
  if (!r) (void)std::string(r.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Reply reply;
  reply.status = kStatuses[data[1] % std::size(kStatuses)];
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 16) {
    case 0: decode<APIError>(reply, body); break;
    case 1: decode<challengeReply>(reply, body); break;
    case 2: decode<tokenReply>(reply, body); break;
    case 3: decode<transition>(reply, body); break;
    case 4: decode<historyEntry>(reply, body); break;
    case 5: decode<keyReply>(reply, body); break;
    case 6: decode<fileMeta>(reply, body); break;
    case 7: decode<receivedFile>(reply, body); break;
    case 8: decode<sentFile>(reply, body); break;
    case 9: decode<listReply>(reply, body); break;
    case 10: decode<uploadReply>(reply, body); break;
    case 11: decode<serverInfo>(reply, body); break;
    case 12: decode<registerReply>(reply, body); break;
    case 13: decode<accountReply>(reply, body); break;
    case 14: decode<rotateReply>(reply, body); break;
    case 15: {
      // A reply with no reader: only the error, if any, is read.
      (void)decodeResponse(reply, body, {});
      break;
    }
  }
  return 0;
}
