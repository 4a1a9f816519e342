#pragma once
// A progress line on standard error for long work (sealing, upload,
// download, decryption): bytes done of the total, the rate and the time left.
// It is redrawn at most ten times a second and erased when the work ends, so
// the next line of normal output starts on a clean line. It is shown only
// when the run allows it (a terminal on standard error, no --quiet); normal
// output never changes. Work on another thread may count into it. The line
// is cut to the terminal's width, read at each drawing, so it never wraps
// (a wrapped line leaves a stale copy at every redraw); an interrupted run
// erases it before it ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "platform/interrupt.h"

namespace mervanto {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // The terminal's width now, in columns; none when it does not say.
  using Columns = std::function<std::optional<int>()>;

  // term null: nothing is ever shown. total may be 0 when it is not known.
  // Without columns (or when they say nothing) the line is cut to 80.
  Progress(std::ostream* term, std::string label, int64_t total, Columns columns = {});
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Counts more bytes done; redraws when the last drawing is old enough.
  void add(int64_t bytes);
  // Sets the bytes done and the total; redraws likewise.
  void update(int64_t done, int64_t total);
  // Erases the line; nothing more is drawn.
  void finish();

 private:
  void draw(std::unique_lock<std::mutex>& lock);
  void erase();

  std::mutex mu_;
  std::ostream* term_;
  std::string label_;
  int64_t total_;
  int64_t done_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point drawn_{};
  bool shown_ = false;
  Columns columns_;
  OnInterrupt erase_;
};

// The text of one drawing: "Uploading  12.5 MB of 300 MB (4%)  45.1 MB/s  0:07 left".
// A done count past the total (an estimate) is shown as the total.
// Parts that do not fit in width columns are left out, the least useful
// first (time left, rate, total); the label and count are cut as a last resort.
std::string progressText(const std::string& label, int64_t done, int64_t total, double seconds,
                         int width = 1 << 30);

}  // namespace mervanto
