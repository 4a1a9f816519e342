/*
 * Checks the wording of a transfer's progress line and how seldom it is redrawn. The wording is
 * tested with fixed counts and seconds, so rate and time left come out exact. The drawing goes to
 * a string stream, where counting carriage returns shows how often the line was touched.
 */
#include "cli/transfer/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace mervanto {
namespace {

TEST(ProgressText, ShowsDoneTotalRateAndTimeLeft) {
  struct Case {
    // A total of 0 drops the total, percentage and time left. Otherwise 3 of 4 MB in 2 s gives 1.5
    // MB/s, and the last MB needs 0.67 s, shown as 0:01.
    int64_t done, total;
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
    // The bar's end of scope erases the line; finish() isn't called here.
    Progress bar(&term, "Downloading", 1000);
    for (int i = 0; i < 1000; ++i) bar.add(1);
  }
  std::string shown = term.str();
  // The first piece is drawn at once; the rest come too fast to be redrawn.
  EXPECT_TRUE(shown.starts_with("\rDownloading  1 bytes of 1000 bytes (0%)")) << shown;
  // One return begins the single drawing, the other the erasing.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\r'), 2) << shown;
  EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;

  std::ostringstream none;
  Progress hidden(nullptr, "Downloading", 10);
  hidden.add(5);
  hidden.finish();
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace mervanto
