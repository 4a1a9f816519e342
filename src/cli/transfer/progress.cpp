#include "cli/transfer/progress.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/format.h"

namespace mervanto {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

// "0:07", "12:30", "1:02:03"
std::string clock(int64_t seconds) {
  if (seconds >= 3600) {
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace

std::string progressText(const std::string& label, int64_t done, int64_t total, double seconds,
                         int width) {
  if (total > 0) done = std::min(done, total);
  std::string text = fmt::format("{}  {}", label, humanBytes(done));
  // What may follow, most useful first; each is shown only with those before it.
  std::string more[3];
  if (total > 0) more[0] = fmt::format(" of {} ({}%)", humanBytes(total), done * 100 / total);
  if (seconds > 0 && done > 0) {
    double rate = static_cast<double>(done) / seconds;
    more[1] = fmt::format("  {}/s", humanBytes(static_cast<int64_t>(rate)));
    if (total > done) {
      more[2] = "  " + clock(static_cast<int64_t>(static_cast<double>(total - done) / rate + 0.5)) +
                " left";
    }
  }
  size_t room = static_cast<size_t>(std::max(width, 1));
  if (text.size() > room) return text.substr(0, room);
  for (const std::string& part : more) {
    if (text.size() + part.size() > room) break;
    text += part;
  }
  return text;
}

Progress::Progress(std::ostream* term, std::string label, int64_t total, Columns columns)
    : term_(term), label_(std::move(label)), total_(total), columns_(std::move(columns)) {
  // The interrupt ends the process on another thread; the line must not be
  // left under the shell's prompt.
  if (term_) erase_ = OnInterrupt([this] { erase(); });
}

void Progress::add(int64_t bytes) {
  std::unique_lock lock(mu_);
  done_ += bytes;
  draw(lock);
}

void Progress::update(int64_t done, int64_t total) {
  std::unique_lock lock(mu_);
  done_ = done;
  total_ = total;
  draw(lock);
}

void Progress::draw(std::unique_lock<std::mutex>&) {
  if (!term_) return;
  Clock::time_point now = Clock::now();
  if (shown_ && now - drawn_ < kRedrawEvery) return;
  drawn_ = now;
  shown_ = true;
  double seconds = std::chrono::duration<double>(now - start_).count();
  // One column is kept free: a line that fills the last one leaves some
  // terminals about to wrap.
  std::optional<int> columns = columns_ ? columns_() : std::nullopt;
  int width = columns.value_or(80) - 1;
  // Back to the line's start, the text, then clear what an older, longer text left.
  *term_ << '\r' << progressText(label_, done_, total_, seconds, width) << "\x1b[K"
         << std::flush;
}

void Progress::finish() {
  // Before taking the lock: an interrupt's step may be waiting for it.
  erase_.release();
  erase();
}

void Progress::erase() {
  std::lock_guard lock(mu_);
  if (term_ && shown_) *term_ << "\r\x1b[K" << std::flush;
  term_ = nullptr;
}

}  // namespace mervanto
