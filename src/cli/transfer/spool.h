#pragma once
// A download on its way to its decryption. While the reader keeps reading,
// the bytes pass through a ring in memory and the writer waits for room, so
// the transfer goes at the decryption's pace and nothing touches the disk.
// When the reader has taken nothing for a while (gpg waits for a
// passphrase, say), the writer stops waiting and puts the rest in a
// temporary file that the reader follows; once the reader has caught up
// with the file the ring takes over again. So the transfer never stalls for
// long, which a relay would take for a dead client and cut.
// Only ciphertext ever lies in the file, and it is removed with the spool.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cli/transfer/byte_ring.h"
#include "core/error.h"
#include "openpgp/io.h"
#include "platform/files.h"

namespace mervanto {

class Spool final : public openpgp::ByteSource {
 public:
  // A spool whose overflow file, if it needs one, goes in dir; the writer
  // waits at most `patience` for the reader to make room in the ring.
  Spool(std::string dir, size_t memoryBytes = 512 << 10,
        std::chrono::milliseconds patience = std::chrono::milliseconds(500));

  // Writer side.
  Result<> write(std::string_view data);
  // Ends the stream; the reader then gets the error, or the end when there is none.
  void closeWrite(std::optional<Error> error = std::nullopt);
  // From the reader's side: the rest is not wanted (what it was for cannot
  // be saved), so every write from now on fails with this error, which ends
  // the transfer feeding the spool instead of taking it to its end.
  void refuseWrites(Error why);

  // Reader side: what was written and not yet read, waiting while there is none.
  Result<size_t> read(std::span<uint8_t> buf) override;

  // Whether anything had to go to the file.
  bool overflowed() const { return file_.has_value(); }

 private:
  Result<> appendToFile(std::string_view data);
  Result<size_t> readFromFile(std::span<uint8_t> buf, uint64_t available);

  std::string dir_;
  std::mutex mu_;
  std::condition_variable grown_, shrunk_;
  std::chrono::milliseconds patience_;
  // The ring's bytes always come before the file's unread ones: the writer
  // uses the ring only while the file has nothing unread.
  ByteRing ring_;
  // Made on the first overflow; written only by the writer, read only by
  // the reader, and never past fileWritten_.
  std::optional<TempFile> file_;
  std::unique_ptr<std::streambuf> reader_;
  uint64_t fileWritten_ = 0, fileRead_ = 0;
  bool writerClosed_ = false;
  std::optional<Error> writeError_;
  std::optional<Error> refusal_;
};

}  // namespace mervanto
