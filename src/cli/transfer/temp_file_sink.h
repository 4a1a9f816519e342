#pragma once
// An OpenPGP byte sink that writes into a temporary file: sealed payloads on
// the way out, verified content on the way in.
#include <string_view>

#include "openpgp/bytes.h"
#include "openpgp/io.h"
#include "platform/files.h"

namespace mervanto {

class TempFileSink final : public openpgp::ByteSink {
 public:
  explicit TempFileSink(TempFile& file) : file_(file) {}
  Result<> write(openpgp::ByteView data) override {
    return file_.write(openpgp::asText(data));
  }

 private:
  TempFile& file_;
};

}  // namespace mervanto
