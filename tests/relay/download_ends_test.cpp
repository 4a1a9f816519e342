// Downloads' ends recorded in batches: ends handed over from many threads
// at once are each counted, the blob of a used-up file goes with its
// record, and ends still queued when the relay stops are recorded before
// it does.
#include "relay/download_ends.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "relay/blobs/folder.h"
#include "support/temp_dir.h"
#include "test_store.h"

namespace mervanto::relay {
namespace {

class DownloadEndsTest : public ::testing::Test {
 protected:
  DownloadEndsTest()
      : storage(test::openStorage(dir.path())),
        blobs(openBlobFolder(dir.path() / "files").value()) {
    Account a{0, "a@x.org", "FP", "KEY", false, 1};
    EXPECT_TRUE(storage->savePending(a, "h", 0, 1000, 3));
    account = storage->accountByEmail("a@x.org").value()->id;
  }

  // A stored file with a blob and `downloads` downloads, all taken.
  void storeAndTakeAll(const std::string& id, int64_t downloads) {
    auto w = blobs->create(id).value();
    ASSERT_TRUE(w->write("x", 1));
    auto digest = w->finish().value();
    StoredFile f;
    f.id = id;
    f.senderId = f.recipientId = account;
    f.sizeBytes = 1;
    f.sha256 = digest;
    f.downloadsLeft = f.maxDownloads = downloads;
    f.expiresAt = 500;
    ASSERT_TRUE(storage->addFile(f, Usage{1000, 100}, 0).value());
    for (int64_t i = 0; i < downloads; ++i)
      ASSERT_TRUE(storage->takeDownload(id, account, 1, 600).value());
  }

  mervanto::test::TempDir dir;
  std::unique_ptr<Storage> storage;
  std::unique_ptr<BlobStore> blobs;
  int64_t account = 0;
};

TEST_F(DownloadEndsTest, EndsFromManyThreadsAreEachCountedAndTheLastTakesTheBlob) {
  storeAndTakeAll("spent", 40);
  storeAndTakeAll("returned", 40);
  {
    DownloadEnds ends(*storage, *blobs);
    std::vector<std::thread> edges;
    for (int t = 0; t < 8; ++t) {
      edges.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          ends.add("spent", true);
          ends.add("returned", false);
        }
      });
    }
    for (auto& e : edges) e.join();
    ends.flush();
    // Every download of "spent" was delivered: its record and blob are gone.
    EXPECT_FALSE(storage->fileKnown("spent").value());
    EXPECT_FALSE(blobs->openForRead("spent"));
    // None of "returned" was: each was given back.
    auto back = storage->fileById("returned", 1).value();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->downloadsLeft, 40);
    EXPECT_EQ(back->inFlight, 0);
  }
}

TEST_F(DownloadEndsTest, EndsStillQueuedWhenItStopsAreRecorded) {
  storeAndTakeAll("f", 3);
  {
    DownloadEnds ends(*storage, *blobs);
    for (int i = 0; i < 3; ++i) ends.add("f", true);
  }  // no flush: the relay stops
  EXPECT_FALSE(storage->fileKnown("f").value());
  EXPECT_FALSE(blobs->openForRead("f"));
}

}  // namespace
}  // namespace mervanto::relay
