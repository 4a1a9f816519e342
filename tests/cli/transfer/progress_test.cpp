/*
 * Checks the progress line first as plain text, computed from bytes, total, seconds and width, and
 * then as drawn on a stream. A drawing starts with a carriage return, and an erase sequence
 * removes the line at the end. Redraws depend on the real clock, so these tests either finish well
 * within the interval or sleep past it.
 */
#include "cli/transfer/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/interrupt.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

TEST(ProgressText, ShowsDoneTotalRateAndTimeLeft) {
  struct Case {
    // A total of 0 means unknown, which drops the "of", the percentage and the time left.
    int64_t done, total;
    // With no time elapsed there is no rate. In the third row 1 MB took 1 s, so the remaining 3 MB
    // need 0:03; in the last, 3601 KB at 1 KB/s give 1:00:01.
    double seconds;
    const char* text;
  } cases[] = {
      {0, 0, 0, "Uploading  0 bytes"},
      {512, 0, 1, "Uploading  512 bytes  512 bytes/s"},
      {1048576, 4194304, 1, "Uploading  1 MB of 4 MB (25%)  1 MB/s  0:03 left"},
      {3 * 1048576, 4194304, 2, "Uploading  3 MB of 4 MB (75%)  1.5 MB/s  0:01 left"},
      {4194304, 4194304, 2, "Uploading  4 MB of 4 MB (100%)  2 MB/s"},
      // An estimate that was too low: never past the total.
      {5000000, 4194304, 2, "Uploading  4 MB of 4 MB (100%)  2 MB/s"},
      {1024, 1024 * 3601 + 1024, 1, "Uploading  1 KB of 3.5 MB (0%)  1 KB/s  1:00:01 left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progressText("Uploading", c.done, c.total, c.seconds), c.text);
  }
}

TEST(Progress, DrawsAtMostTenTimesASecondAndErasesItsLine) {
  std::ostringstream term;
  {
    // The inner scope ends the bar's life before the text is read, so the erase is included.
    Progress bar(&term, "Downloading", 1000);
    for (int i = 0; i < 1000; ++i) bar.add(1);
  }
  std::string shown = term.str();
  // The first piece is drawn at once; the rest come too fast to be redrawn.
  EXPECT_TRUE(shown.starts_with("\rDownloading  1 bytes of 1000 bytes (0%)")) << shown;
  // One return belongs to the first drawing and one to the erase.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\r'), 2) << shown;
  EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;

  std::ostringstream none;
  Progress hidden(nullptr, "Downloading", 10);
  hidden.add(5);
  hidden.finish();
  EXPECT_EQ(none.str(), "");
}

TEST(ProgressText, LeavesOutWhatDoesNotFitTheWidth) {
  // The full line is 65 characters, 54 without the time left and 46 without the rate. Widths 64,
  // 53 and 45 are each one too small, so the next part goes; at 10 the label itself is cut.
  struct Case {
    int width;
    const char* text;
  } cases[] = {
      {200, "Downloading and decrypting  1 MB of 4 MB (25%)  1 MB/s  0:03 left"},
      {65, "Downloading and decrypting  1 MB of 4 MB (25%)  1 MB/s  0:03 left"},
      {64, "Downloading and decrypting  1 MB of 4 MB (25%)  1 MB/s"},
      {53, "Downloading and decrypting  1 MB of 4 MB (25%)"},
      {45, "Downloading and decrypting  1 MB"},
      {10, "Downloadin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(progressText("Downloading and decrypting", 1048576, 4194304, 1, c.width), c.text);
  }
}

TEST(Progress, DrawsWithinTheTerminalsWidthAsItIsNow) {
  std::ostringstream term;
  int columns = 40;
  // The width is asked for again at each drawing, so changing columns acts like resizing the
  // window.
  Progress bar(&term, "Downloading and decrypting", 4194304, [&] {
    return columns > 0 ? std::optional(columns) : std::nullopt;
  });
  bar.add(1048576);
  std::string narrow = term.str();
  EXPECT_EQ(narrow, "\rDownloading and decrypting  1 MB\x1b[K");
  term.str("");
  columns = 0;  // a terminal that does not say: 80
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // past the redraw interval
  // Adding nothing still triggers a redraw once the interval has passed.
  bar.add(0);
  // Only the start is compared, since the rate depends on how long the sleep really took.
  EXPECT_TRUE(term.str().starts_with("\rDownloading and decrypting  1 MB of 4 MB (25%)"))
      << term.str();
}

TEST(ProgressDeathTest, AnInterruptedRunErasesTheLine) {
  // Forked as it is, so that the child writes where this test looks.
  GTEST_FLAG_SET(death_test_style, "fast");
  test::TempDir dir;
  std::filesystem::path shown = dir / "terminal";
  // The child's memory is lost to the parent, hence a real file. The bar is still in scope when
  // endInterrupted exits, so its destructor cannot be what erases the line.
  EXPECT_EXIT(
      {
        std::ofstream term(shown);
        Progress bar(&term, "Uploading", 100);
        bar.add(10);
        endInterrupted(130);
      },
      ::testing::ExitedWithCode(130), "");
  std::string text = test::readFile(shown);
  EXPECT_TRUE(text.starts_with("\rUploading  10 bytes")) << text;
  EXPECT_TRUE(text.ends_with("\r\x1b[K")) << text;
}

}  // namespace
}  // namespace mervanto
