#pragma once
// A download on its way to gpg through a temporary file: the writer appends
// and never waits; the reader follows behind at its own pace and waits only
// when it has caught up. So gpg starts on the first bytes instead of after
// the last, and the transfer never stalls while gpg waits (for a passphrase,
// say), which a relay would take for a dead client and cut. Only ciphertext
// lies in the file, and it is removed with the spool.
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "openpgp/io.h"
#include "platform/files.h"

namespace mervanto {

class Spool final : public openpgp::ByteSource {
 public:
  // A spool in a new temporary file in dir.
  static Result<std::unique_ptr<Spool>> create(const std::string& dir);

  // Writer side.
  Result<> write(std::string_view data);
  // Ends the stream; the reader then gets the error, or the end when there is none.
  void closeWrite(std::optional<Error> error = std::nullopt);

  // Reader side: what was written and not yet read, waiting while there is none.
  Result<size_t> read(std::span<uint8_t> buf) override;

 private:
  explicit Spool(TempFile file) : file_(std::move(file)) {}

  TempFile file_;
  std::ifstream reader_;
  std::mutex mu_;
  std::condition_variable grown_;
  uint64_t written_ = 0, read_ = 0;
  bool writerClosed_ = false;
  std::optional<Error> writeError_;
};

}  // namespace mervanto
