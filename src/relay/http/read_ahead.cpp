/*
 * Passes body pieces from the reading side to take(), which copies them out in order. Emptied
 * pieces go to spare_, where buffer() looks before it turns to the shared pool. mutex_ guards all
 * the state, and put() and finish() wake a waiting take().
 */
#include "relay/http/read_ahead.h"

#include <algorithm>
#include <cstring>

#include "relay/block_pool.h"

namespace mervanto::relay::http {
namespace {

// Never destroyed: a session may give its pieces back as the process ends.
BlockPool& piecePool() {
  static auto& pool = *new BlockPool(ReadAhead::kPiece, ReadAhead::kPooledPieces);
  return pool;
}

}  // namespace

void ReadAhead::release() {
  for (auto& [piece, size] : pieces_) piecePool().give(std::move(piece));
  for (auto& piece : spare_) piecePool().give(std::move(piece));
  // Swapping with a temporary also frees the containers' own storage, not just their elements.
  decltype(pieces_)().swap(pieces_);
  decltype(spare_)().swap(spare_);
}

void ReadAhead::reset() {
  std::lock_guard lock(mutex_);
  // An idle connection keeps no buffers: its pieces go to the pool, for
  // whichever body comes next on any connection.
  release();
  frontAt_ = bytes_ = 0;
  started_ = paused_ = stopped_ = false;
  end_ = End::none;
}

bool ReadAhead::start() {
  std::lock_guard lock(mutex_);
  return !std::exchange(started_, true);
}

bool ReadAhead::wantsMore() {
  std::lock_guard lock(mutex_);
  if (stopped_ || end_ != End::none) return false;
  if (full()) {
    // Set under the same lock as the check, so a take() that makes room afterwards is sure to see
    // it.
    paused_ = true;
    return false;
  }
  return true;
}

std::unique_ptr<char[]> ReadAhead::buffer() {
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      auto b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
  }
  return piecePool().take();
}

void ReadAhead::put(std::unique_ptr<char[]> piece, size_t n) {
  {
    std::lock_guard lock(mutex_);
    pieces_.emplace_back(std::move(piece), n);
    bytes_ += n;
  }
  ready_.notify_all();
}

void ReadAhead::finish(End how) {
  {
    std::lock_guard lock(mutex_);
    // The first ending stands; a later one changes nothing.
    if (end_ == End::none) end_ = how;
  }
  ready_.notify_all();
}

void ReadAhead::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

ReadAhead::Taken ReadAhead::take(char* buf, size_t n) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return bytes_ > 0 || end_ != End::none; });
  Taken t;
  while (t.n < n && !pieces_.empty()) {
    auto& [piece, size] = pieces_.front();
    // With 536 bytes left in the front piece and 1000 wanted, this copies 536, and the next round
    // takes up to 464 from the following piece.
    size_t k = std::min(n - t.n, size - frontAt_);
    std::memcpy(buf + t.n, piece.get() + frontAt_, k);
    t.n += k;
    frontAt_ += k;
    if (frontAt_ == size) {
      spare_.push_back(std::move(piece));
      pieces_.pop_front();
      frontAt_ = 0;
    }
  }
  bytes_ -= t.n;
  // The end is told only when nothing was copied, so bytes queued before finish() are delivered
  // first.
  if (t.n == 0) t.end = end_;
  // Checked after bytes_ has dropped; clearing paused_ makes each pause yield one resume.
  if (paused_ && !full()) {
    paused_ = false;
    t.resume = true;
  }
  return t;
}

}  // namespace mervanto::relay::http
