// What every blob store must give, checked on each: the folder, and the S3
// store against the throwaway Ceph that scripts/test starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "relay/blobs/digest.h"
#include "relay/blobs/folder.h"
#include "relay/blobs/s3_client.h"
#include "relay/blobs/s3_replies.h"
#include "relay/blobs/s3_store.h"
#include "s3_test_env.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace mervanto::relay::test {
namespace {

using mervanto::test::eventually;

// The bytes follow from the seed alone, so a failing size fails the same way on the next run.
std::string bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A reader comes in one of two shapes, a stream or a file descriptor, and both are drained here
// until a read gives zero bytes.
Result<std::string> readAll(BlobReader& r) {
  std::string out;
  char buf[70000];
  for (;;) {
    size_t n;
    if (r.stream) {
      auto got = r.stream->read(buf, sizeof buf);
      if (!got) return fail(got.error());
      n = *got;
    } else {
      ssize_t got = ::read(r.fd.get(), buf, sizeof buf);
      // The sign is tested before the cast: -1 as a size_t would be a huge count, and the append
      // below would run far past buf.
      if (got < 0) return fail("read failed");
      n = static_cast<size_t>(got);
    }
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<std::string> stored(const BlobStore& store, const std::string& id) {
  auto r = store.openForRead(id);
  if (!r) return fail(r.error());
  auto all = readAll(*r);
  // A failed read keeps its own error; only a body read to the end is held against the size given
  // at opening.
  if (all && static_cast<int64_t>(all->size()) != r->size) return fail("size and bytes differ");
  return all;
}

// Writes body in pieces of an odd size.
std::unique_ptr<BlobWriter> written(BlobStore& store, const std::string& id, const std::string& body) {
  auto w = store.create(id);
  EXPECT_TRUE(w) << w.error().message();
  for (size_t at = 0; at < body.size(); at += 100003) {
    // The last piece is whatever remains: a body of 3145728 bytes goes as 31 pieces of 100003 and
    // one of 45635.
    auto r = (*w)->write(body.data() + at, std::min<size_t>(100003, body.size() - at));
    EXPECT_TRUE(r) << r.error().message();
  }
  // The writer is handed back unfinished, so the caller chooses between finish() and letting it
  // go.
  return std::move(*w);
}

// Runs each test once per store name. The tests speak only to the BlobStore interface, and what
// differs between the stores stays in open() and leftovers().
class BlobStoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (s3()) {
      // The skip returns from SetUp before store is set; gtest then leaves the test body out, so
      // the null store is not touched.
      if (!haveS3()) GTEST_SKIP() << noS3Reason();
      settings = freshS3Bucket();
    }
    // With an hour's grace, blobs written during a test stay too young for the S3 store to take as
    // orphans.
    store = open(std::chrono::hours(1));
  }

  bool s3() const { return GetParam() == "s3"; }

  // The store, with orphans taken only once older than grace.
  std::unique_ptr<BlobStore> open(std::chrono::seconds grace) {
    // The folder has no use for grace. A second call opens the same directory again, as the orphan
    // test needs.
    if (!s3()) return std::move(openBlobFolder(dir / "files").value());
    // Only the copy gets the new grace; bucket and keys stay those of the fixture, so two stores
    // opened here see the same blobs.
    S3Settings s = settings;
    s.orphanGrace = grace;
    auto opened = openS3Store(s);
    EXPECT_TRUE(opened) << opened.error().message();
    return std::move(*opened);
  }

  // Everything the store holds: blobs, half-written uploads, parts.
  size_t leftovers() {
    if (!s3()) {
      size_t n = 0;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "files")) {
        n += e.is_regular_file() ? 1 : 0;
      }
      return n;
    }
    // Asks the service itself, past the store under test. Finished objects and open multipart
    // uploads are separate listings, so both are counted, one page of each, which is plenty for
    // the handful of blobs a test writes.
    S3Client client(settings.location, settings.credentials, settings.timeouts);
    auto objects = client.send(S3Request{"GET", "", {{"list-type", "2"}}, {}, {}});
    auto uploads = client.send(S3Request{"GET", "", {{"uploads", ""}}, {}, {}});
    EXPECT_TRUE(objects && uploads);
    return parseObjectPage(objects->body).value().objects.size() +
           parseUploadPage(uploads->body).value().uploads.size();
  }

  mervanto::test::TempDir dir;
  S3Settings settings;
  // Declared last and so destroyed first, while dir still exists.
  std::unique_ptr<BlobStore> store;
};

TEST_P(BlobStoreContract, KeepsBodiesOfEverySizeWholeWithTheirHash) {
  // Around the part size of the S3 store, whose uploads change shape there.
  const size_t part = static_cast<size_t>(kMinPartBytes);
  // One byte short of a part, exactly one, one byte over, and two parts with 12345 bytes to spare.
  const size_t sizes[] = {1, 64 * 1024 + 7, part - 1, part, part + 1, 2 * part + 12345};
  unsigned seed = 1;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string id = "Blob" + std::to_string(size);
    // Pads the id to 22 characters: "Blob1" has 5 and gets 17 more.
    id += std::string(22 - id.size(), 'x');
    std::string body = bytes(size, seed++);
    auto w = written(*store, id, body);
    EXPECT_FALSE(store->openForRead(id)) << "visible before it was finished";
    auto sha = w->finish();
    ASSERT_TRUE(sha) << sha.error().message();
    EXPECT_EQ(*sha, sha256Hex(body));
    EXPECT_EQ(w->size(), static_cast<int64_t>(size));
    // Letting go of a finished writer must keep the blob; the read that follows would fail
    // otherwise.
    w.reset();
    auto got = stored(*store, id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == body);
  }
  // Six sizes, six things held: a temporary file or an upload left open would make it more.
  EXPECT_EQ(leftovers(), std::size(sizes));
}

TEST_P(BlobStoreContract, AnUnfinishedUploadIsNeverSeenAndLeavesNothing) {
  const std::string id = "UnfinishedUploadXXXXXX";
  {
    // Past one part, so the S3 store has a multipart upload going.
    auto w = written(*store, id, bytes(static_cast<size_t>(kMinPartBytes) + 5, 7));
    EXPECT_FALSE(store->openForRead(id));
  }
  // The block's end destroyed the writer without finish(), which has to take back what was already
  // sent.
  EXPECT_FALSE(store->openForRead(id));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_P(BlobStoreContract, RemoveTakesTheBlobAndAMissingOneIsHarmless) {
  const std::string id = "RemovedBlobXxxxxxxxxxx";
  ASSERT_TRUE(written(*store, id, "short body")->finish());
  ASSERT_TRUE(stored(*store, id));
  store->remove(id);
  auto gone = store->openForRead(id);
  ASSERT_FALSE(gone);
  // Missing, not out of reach: the relay answers 404, not 503.
  EXPECT_FALSE(gone.error().find(ErrorKind::unavailable)) << gone.error().message();
  // A second removal, then one of an id that was not stored: neither may upset the store, as
  // check() confirms below.
  store->remove(id);
  store->remove("NeverStoredXxxxxxxxxxx");
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_TRUE(store->check());
}

TEST_P(BlobStoreContract, AReaderLeftHalfWayLetsTheBlobGo) {
  const std::string id = "HalfReadBlobXxxxxxxxxx";
  std::string body = bytes(3 << 20, 3);
  ASSERT_TRUE(written(*store, id, body)->finish());
  {
    auto r = store->openForRead(id);
    ASSERT_TRUE(r);
    char buf[1000];
    // Only a stream is read here, 1000 bytes of 3 MiB; the folder's descriptor is opened and
    // closed unread.
    if (r->stream) {
      ASSERT_TRUE(r->stream->read(buf, sizeof buf));
    }
  }
  store->remove(id);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_P(BlobStoreContract, OrphansGoOnlyWhenNothingMayStillClaimThem) {
  const std::string held = "HeldByItsWriterXxxxxxx", known = "NamedByARecordXxxxxxxx",
                    orphan = "NamedByNothingXxxxxxxx";
  auto writer = written(*store, held, "being committed");
  ASSERT_TRUE(writer->finish());
  ASSERT_TRUE(written(*store, known, "recorded")->finish());
  ASSERT_TRUE(written(*store, orphan, "left behind")->finish());
  auto isKnown = [&](const std::string& id) { return id == known; };
  // A blob whose record is being committed is safe: the folder sees its
  // writer's lock, the S3 store (which has no lock) a blob within its grace.
  size_t removed = store->removeOrphans(isKnown);
  EXPECT_TRUE(stored(*store, held));
  EXPECT_TRUE(stored(*store, known));
  writer.reset();

  // Once nothing may claim them, orphans go and recorded blobs stay.
  auto sweeper = open(std::chrono::seconds(1));
  EXPECT_TRUE(eventually([&] {
    // Added up over the tries, since blobs pass their grace one by one and may go in different
    // sweeps.
    removed += sweeper->removeOrphans(isKnown);
    return removed >= 2;
  }));
  EXPECT_EQ(removed, 2u);
  EXPECT_FALSE(stored(*store, held));
  EXPECT_FALSE(stored(*store, orphan));
  EXPECT_TRUE(stored(*store, known));
}

// The parameter doubles as the test name's ending, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Stores, BlobStoreContract, ::testing::Values("folder", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace mervanto::relay::test
