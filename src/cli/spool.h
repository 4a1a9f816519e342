#pragma once
// A download on its way to gpg. While gpg keeps reading, the bytes pass
// through a ring in memory and the writer waits for room, so the transfer
// goes at gpg's pace and nothing touches the disk. When gpg has read nothing
// for a while (it waits for a passphrase, say), the writer stops waiting and
// puts the rest in a temporary file that the reader follows; once the reader
// has caught up with the file the ring takes over again. So the transfer
// never stalls for long, which a relay would take for a dead client and cut.
// Only ciphertext ever lies in the file, and it is removed with the spool.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // Reader side: what was written and not yet read, waiting while there is none.
  Result<size_t> read(std::span<uint8_t> buf) override;

  // Whether anything had to go to the file.
  bool overflowed() const { return file_.has_value(); }

 private:
  size_t putInRing(std::string_view data);
  Result<> appendToFile(std::string_view data);
  Result<size_t> readFromFile(std::span<uint8_t> buf, uint64_t available);

  std::string dir_;
  std::mutex mu_;
  std::condition_variable grown_, shrunk_;
  std::chrono::milliseconds patience_;
  // The ring's bytes always come before the file's unread ones: the writer
  // uses the ring only while the file has nothing unread.
  std::vector<uint8_t> ring_;
  size_t head_ = 0, used_ = 0;
  // Made on the first overflow; written only by the writer, read only by
  // the reader, and never past fileWritten_.
  std::optional<TempFile> file_;
  std::ifstream reader_;
  uint64_t fileWritten_ = 0, fileRead_ = 0;
  bool writerClosed_ = false;
  std::optional<Error> writeError_;
};

}  // namespace mervanto
