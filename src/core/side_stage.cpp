#include "core/side_stage.h"

#include <algorithm>

namespace mervanto {

SideStage::SideStage(Work work, size_t batch, size_t batches)
    : SideStage(std::move(work), batch, batches, std::thread::hardware_concurrency() >= 4) {}

SideStage::SideStage(Work work, size_t batch, size_t batches, bool ownThread)
    : work_(std::move(work)), batch_(std::max<size_t>(batch, 1)) {
  if (ownThread) queue_.emplace(batch_ * std::max<size_t>(batches, 4));
}

SideStage::~SideStage() {
  if (!thread_.joinable()) return;
  quit_ = true;
  queue_->closeWrite(Error("the stream was dropped"));
  thread_.join();
}

std::optional<Error> SideStage::failure() {
  std::lock_guard lock(mu_);
  return failure_;
}

Result<> SideStage::put(std::span<const uint8_t> data) {
  if (auto f = failure()) return Unexpected(*f);
  if (drained_) return fail("the stream has ended");
  if (!queue_) {
    for (size_t at = 0; at < data.size(); at += batch_) {
      if (auto r = work_(data.subspan(at, std::min(batch_, data.size() - at))); !r) {
        std::lock_guard lock(mu_);
        failure_ = r.error();
        return r;
      }
    }
    return {};
  }
  // Until half the queue is filled, nothing waits for room in it.
  queued_ += data.size();
  if (!thread_.joinable() && queued_ > queue_->capacity() / 2) {
    thread_ = std::thread([this] { run(); });
  }
  if (auto r = queue_->write(data); !r) {
    // The stage stopped reading because its work failed.
    if (auto f = failure()) return Unexpected(*f);
    return r;
  }
  return {};
}

Result<> SideStage::drain() {
  if (queue_ && !drained_) {
    queue_->closeWrite();
    // Less than half the queue was ever put: it is worked through here.
    if (thread_.joinable())
      thread_.join();
    else
      run();
  }
  drained_ = true;
  if (auto f = failure()) return Unexpected(*f);
  return {};
}

void SideStage::run() {
  const size_t half = queue_->capacity() / 2;
  for (;;) {
    auto there = queue_->waitReadable(half);
    if (!there || *there == 0) return;  // dropped, or the end
    // What is there, a batch at a time, while a batch is left (to its last
    // byte once the feeder has closed).
    size_t left = *there;
    bool ended = queue_->writeClosed();
    while (left >= batch_ || (ended && left > 0)) {
      if (quit_) return;
      std::span<const uint8_t> piece = queue_->readable();
      piece = piece.first(std::min(piece.size(), batch_));
      if (auto r = work_(piece); !r) {
        {
          std::lock_guard lock(mu_);
          failure_ = r.error();
        }
        queue_->closeRead();
        return;
      }
      queue_->consume(piece.size());
      left -= std::min(left, piece.size());
    }
  }
}

}  // namespace mervanto
