#include "core/side_stage.h"

#include <algorithm>
#include <cstring>

namespace mervanto {

SideStage::SideStage(Work work, size_t batch, size_t batches)
    : SideStage(std::move(work), batch, batches, std::thread::hardware_concurrency() >= 4) {}

SideStage::SideStage(Work work, size_t batch, size_t batches, bool ownThread)
    : work_(std::move(work)),
      ownThread_(ownThread),
      batch_(std::max<size_t>(batch, 1)),
      capacity_(ownThread ? batch_ * std::max<size_t>(batches, 4) : 0),
      ring_(ownThread ? new uint8_t[capacity_] : nullptr) {}

SideStage::~SideStage() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  filled_.notify_one();
  thread_.join();
}

Result<> SideStage::put(std::span<const uint8_t> data) {
  if (!ownThread_) {
    for (size_t at = 0; at < data.size() && !failure_; at += batch_) {
      if (auto r = work_(data.subspan(at, std::min(batch_, data.size() - at))); !r)
        failure_ = r.error();
    }
    if (failure_) return Unexpected(*failure_);
    return {};
  }
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    // Room for a batch, or for all that is left when that is less; a feeder
    // that has to wait waits for half the ring.
    size_t wanted = std::min(data.size(), batch_);
    if (capacity_ - (put_ - done_) < wanted) {
      wantedRoom_ = std::max(wanted, capacity_ / 2);
      emptied_.wait(lock, [&] { return capacity_ - (put_ - done_) >= wantedRoom_ || failure_; });
      wantedRoom_ = 0;
    }
    if (failure_) return Unexpected(*failure_);
    size_t at = put_ % capacity_;
    size_t n = std::min({data.size(), capacity_ - (put_ - done_), capacity_ - at});
    // The stage never touches the room beyond put_, so the copy needs no lock.
    lock.unlock();
    std::memcpy(ring_.get() + at, data.data(), n);
    data = data.subspan(n);
    lock.lock();
    put_ += n;
    if (put_ - done_ >= capacity_ / 2) {
      if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
      else
        filled_.notify_one();
    }
  }
  if (failure_) return Unexpected(*failure_);
  return {};
}

Result<> SideStage::drain() {
  std::unique_lock lock(mu_);
  if (!thread_.joinable()) {
    // Less than half the ring was ever put: it runs here.
    while (put_ > done_ && !failure_) work(lock);
  } else {
    draining_ = true;
    wantedRoom_ = capacity_;
    filled_.notify_one();
    emptied_.wait(lock, [&] { return put_ == done_ || failure_; });
    draining_ = false;
    wantedRoom_ = 0;
  }
  if (failure_) return Unexpected(*failure_);
  return {};
}

std::span<const uint8_t> SideStage::nextPiece() const {
  size_t at = done_ % capacity_;
  size_t n = std::min<uint64_t>({put_ - done_, batch_, capacity_ - at});
  return {ring_.get() + at, n};
}

void SideStage::work(std::unique_lock<std::mutex>& lock) {
  auto piece = nextPiece();
  // The feeder never writes over [done_, put_), so the work needs no lock.
  lock.unlock();
  auto r = work_(piece);
  lock.lock();
  if (r) {
    done_ += piece.size();
  } else {
    failure_ = r.error();
    done_ = put_;  // nothing more is worked on
  }
  // Only a feeder whose wait is over is woken.
  if (wantedRoom_ != 0 && capacity_ - (put_ - done_) >= wantedRoom_) emptied_.notify_one();
}

void SideStage::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    filled_.wait(lock, [&] {
      return quit_ || failure_ || put_ - done_ >= batch_ || (draining_ && put_ > done_);
    });
    if (quit_ || failure_) return;
    work(lock);
  }
}

}  // namespace mervanto
