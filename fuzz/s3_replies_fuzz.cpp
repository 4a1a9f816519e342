// An S3 service's reply as the relay's blob store reads it: the first byte
// picks which reply the store was waiting for, the rest is the body. Every
// reader goes through the one XML reader, and the error text is made as
// the store would log it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/blobs/s3_replies.h"
#include "relay/blobs/s3_xml.h"

namespace {

using namespace mervanto::relay;

template <class R>
void use(const R& r) {
  if (!r) (void)std::string(r.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: use(parseInitiatedUpload(body)); break;
    case 1: use(parseObjectPage(body)); break;
    case 2: use(parseUploadPage(body)); break;
    case 3: use(checkCompletion(body)); break;
    default: {
      auto doc = parseXml(body);
      if (doc) (void)doc->childText("Code");
      use(doc);
    }
  }
  return 0;
}
