#pragma once
// A request body read ahead of the endpoint: the connection's strand puts
// pieces in as they arrive, the worker running the endpoint takes bytes out,
// so the socket, the worker and the disk move at once instead of taking
// turns. Bounded in bytes and in pieces, so neither a fast sender nor one
// that sends a byte at a time makes it hold more than about a megabyte.
// Piece buffers are reused, within a body and, through a pool the whole
// server shares, from one body to the next: a fresh one costs a page fault
// and a zeroed page per 4 KiB.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace mervanto::relay::http {

class ReadAhead {
 public:
  static constexpr size_t kPiece = 64 * 1024;
  static constexpr size_t kMaxBytes = 1 << 20;
  static constexpr size_t kMaxPieces = 32;
  // Pieces the pool keeps between bodies: what several uploads at once
  // hold, at a bounded cost whatever the number of connections.
  static constexpr size_t kPooledPieces = 128;

  enum class End { none, complete, broken };

  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() { release(); }

  // For the next request on the connection; gives every buffer back.
  void reset();

  // ---- the strand's side ----
  // True the first time only: the body is wanted, start reading.
  bool start();
  // Whether to read another piece now. False when the reply has begun, or
  // when full; then take() says when to resume.
  bool wantsMore();
  std::unique_ptr<char[]> buffer();  // kPiece bytes to read into
  void put(std::unique_ptr<char[]> piece, size_t n);
  void finish(End how);
  // The reply has begun: whatever comes next is not for the endpoint.
  void stop();

  // ---- the worker's side ----
  struct Taken {
    size_t n = 0;
    End end = End::none;  // set with n == 0 once nothing more will come
    bool resume = false;  // the strand had paused and may read again
  };
  // Waits until there are bytes or the body has ended.
  Taken take(char* buf, size_t n);

 private:
  bool full() const { return bytes_ >= kMaxBytes || pieces_.size() >= kMaxPieces; }
  // Gives every piece to the pool; the caller holds the lock or is the last
  // user.
  void release();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::unique_ptr<char[]>, size_t>> pieces_;
  std::vector<std::unique_ptr<char[]>> spare_;
  size_t frontAt_ = 0, bytes_ = 0;
  bool started_ = false, paused_ = false, stopped_ = false;
  End end_ = End::none;
};

}  // namespace mervanto::relay::http
