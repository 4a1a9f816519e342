// The storage rules that guard secrets: registration codes spend an attempt
// before they are compared, challenges are taken once, and a verified account
// is never replaced by a new registration.
#include "relay/store/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "relay/blobs/digest.h"
#include "support/temp_dir.h"
#include "test_store.h"

namespace mervanto::relay {
namespace {

class StorageTest : public ::testing::Test {
 protected:
  StorageTest() : storage(test::openStorage(dir.path())) {}

  int64_t pending(const std::string& email, const std::string& code, int64_t expires = 1000,
                  int64_t attempts = 3) {
    Account a{0, email, "FP", "KEY", false, 1};
    EXPECT_EQ(storage->savePending(a, sha256Hex(code), 0, expires, attempts).value().kind,
              PendingResult::saved);
    return storage->accountByEmail(email).value()->id;
  }

  mervanto::test::TempDir dir;
  std::unique_ptr<Storage> storage;
};

TEST_F(StorageTest, CodeAttemptsRunOutAndExpire) {
  int64_t id = pending("a@x.org", "GOOD-CODE");
  auto attempt = [&](const char* code, int64_t now) {
    return storage->tryCode(id, sha256Hex(code), now).value();
  };
  EXPECT_EQ(attempt("BAD1-CODE", 10).kind, CodeAttempt::wrong);
  CodeAttempt second = attempt("BAD2-CODE", 10);
  EXPECT_EQ(second.kind, CodeAttempt::wrong);
  EXPECT_EQ(second.attemptsLeft, 1);
  // The last attempt, wrong: nothing is left, and not even the right code
  // works afterwards.
  EXPECT_EQ(attempt("BAD3-CODE", 10).kind, CodeAttempt::exhausted);
  EXPECT_EQ(attempt("GOOD-CODE", 10).kind, CodeAttempt::exhausted);
  EXPECT_FALSE(storage->accountByEmail("a@x.org").value()->verified);

  int64_t late = pending("b@x.org", "GOOD-CODE", 100);
  EXPECT_EQ(storage->tryCode(late, sha256Hex("GOOD-CODE"), 100).value().kind,
            CodeAttempt::expired);

  int64_t fine = pending("c@x.org", "GOOD-CODE", 100);
  EXPECT_EQ(storage->tryCode(fine, sha256Hex("GOOD-CODE"), 99).value().kind,
            CodeAttempt::accepted);
  EXPECT_TRUE(storage->accountByEmail("c@x.org").value()->verified);
  EXPECT_EQ(storage->tryCode(fine, sha256Hex("GOOD-CODE"), 99).value().kind, CodeAttempt::noCode);
}

TEST_F(StorageTest, ParallelGuessesCannotShareTheLastAttempt) {
  int64_t id = pending("a@x.org", "GOOD-CODE", 1000, 1);
  std::vector<std::thread> guessers;
  std::atomic<int> wrongOrAccepted{0};
  for (int i = 0; i < 8; ++i) {
    guessers.emplace_back([&, i] {
      auto r = storage->tryCode(id, sha256Hex("GUES-S" + std::to_string(i)), 10);
      if (r && (r->kind == CodeAttempt::wrong || r->kind == CodeAttempt::accepted)) ++wrongOrAccepted;
    });
  }
  for (auto& t : guessers) t.join();
  EXPECT_EQ(wrongOrAccepted.load(), 0);  // the one attempt was spent, and it came out exhausted
  EXPECT_EQ(storage->tryCode(id, sha256Hex("GOOD-CODE"), 10).value().kind,
            CodeAttempt::exhausted);
}

TEST_F(StorageTest, ALiveCodeKeepsItsKeyAndItsAttempts) {
  int64_t id = pending("a@x.org", "GOOD-CODE", 1000, 3);
  EXPECT_EQ(storage->tryCode(id, sha256Hex("BAD1-CODE"), 1).value().kind, CodeAttempt::wrong);
  // The same key again: a new code, but the attempts already spent stay spent.
  Account same{0, "a@x.org", "FP", "KEY", false, 2};
  ASSERT_EQ(storage->savePending(same, sha256Hex("NEWW-CODE"), 5, 1005, 3).value().kind,
            PendingResult::saved);
  CodeAttempt wrong = storage->tryCode(id, sha256Hex("GOOD-CODE"), 6).value();
  EXPECT_EQ(wrong.kind, CodeAttempt::wrong);
  EXPECT_EQ(wrong.attemptsLeft, 1);

  // Another key while the code is live: refused, nothing changes.
  Account other{0, "a@x.org", "FP2", "KEY2", false, 3};
  PendingResult held = storage->savePending(other, sha256Hex("EVIL-CODE"), 7, 1007, 3).value();
  EXPECT_EQ(held.kind, PendingResult::heldByOtherKey);
  EXPECT_EQ(held.liveUntil, 1005);
  EXPECT_EQ(storage->accountByEmail("a@x.org").value()->fingerprint, "FP");

  // Spent attempts refuse a new code for the same key until it expires.
  EXPECT_EQ(storage->tryCode(id, sha256Hex("BAD2-CODE"), 8).value().kind, CodeAttempt::exhausted);
  EXPECT_EQ(storage->savePending(same, sha256Hex("MORE-CODE"), 9, 1009, 3).value().kind,
            PendingResult::attemptsUsedUp);

  // Once the code expired, the other key may register, with fresh attempts.
  ASSERT_EQ(storage->savePending(other, sha256Hex("NEXT-CODE"), 1005, 2000, 3).value().kind,
            PendingResult::saved);
  EXPECT_EQ(storage->accountByEmail("a@x.org").value()->fingerprint, "FP2");
  EXPECT_EQ(storage->tryCode(id, sha256Hex("NEXT-CODE"), 1006).value().kind,
            CodeAttempt::accepted);
}

TEST_F(StorageTest, RegistrationNeverReplacesAVerifiedAccount) {
  int64_t id = pending("a@x.org", "GOOD-CODE");
  ASSERT_EQ(storage->tryCode(id, sha256Hex("GOOD-CODE"), 1).value().kind, CodeAttempt::accepted);
  Account hijack{0, "a@x.org", "EVIL", "EVILKEY", false, 3};
  EXPECT_EQ(storage->savePending(hijack, sha256Hex("EVIL-CODE"), 2, 1000, 3).value().kind,
            PendingResult::alreadyRegistered);
  EXPECT_EQ(storage->accountByEmail("a@x.org").value()->fingerprint, "FP");
}

TEST_F(StorageTest, UsageCountsLiveSentFiles) {
  int64_t a = pending("a@x.org", "GOOD-CODE");
  int64_t b = pending("b@x.org", "GOOD-CODE");
  auto file = [&](const char* id, int64_t from, int64_t size, int64_t expires) {
    StoredFile f;
    f.id = id;
    f.senderId = from;
    f.recipientId = b;
    f.sizeBytes = size;
    f.sha256 = "00";
    f.downloadsLeft = f.maxDownloads = 1;
    f.expiresAt = expires;
    ASSERT_TRUE(storage->addFile(f, Usage{1000, 10}, 0).value());
  };
  file("f1", a, 100, 50);
  file("f2", a, 20, 500);
  file("f3", b, 7, 500);
  Usage u = storage->usageOf(a, 10).value();
  EXPECT_EQ(u.bytes, 120);
  EXPECT_EQ(u.files, 2);
  Usage later = storage->usageOf(a, 60).value();
  EXPECT_EQ(later.bytes, 20);
  EXPECT_EQ(later.files, 1);
}

TEST_F(StorageTest, ChallengesAreTakenOnce) {
  ASSERT_TRUE(storage->addChallenge({"c1", "a@x.org", "n1", 50}));
  auto first = storage->takeChallenge("c1").value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->nonce, "n1");
  EXPECT_FALSE(storage->takeChallenge("c1").value());
}

// Uploads that finish together, each within the quota when it began, must
// not all be stored past it: the check and the insert are one transaction.
TEST_F(StorageTest, TheQuotaHoldsWhenFilesAreAdded) {
  int64_t a = pending("a@x.org", "GOOD-CODE");
  auto file = [&](const std::string& id, int64_t size, int64_t expires = 500) {
    StoredFile f;
    f.id = id;
    f.senderId = f.recipientId = a;
    f.sizeBytes = size;
    f.sha256 = "00";
    f.downloadsLeft = f.maxDownloads = 1;
    f.expiresAt = expires;
    return f;
  };
  const Usage limit{100, 3};
  EXPECT_TRUE(storage->addFile(file("f1", 60), limit, 10).value());
  EXPECT_FALSE(storage->addFile(file("f2", 41), limit, 10).value());  // 101 bytes
  EXPECT_TRUE(storage->addFile(file("f3", 40), limit, 10).value());   // exactly 100
  EXPECT_FALSE(storage->fileKnown("f2").value());
  EXPECT_TRUE(storage->addFile(file("f4", 0), limit, 10).value());
  EXPECT_FALSE(storage->addFile(file("f5", 0), limit, 10).value());  // a fourth file
  // Expired files no longer count.
  EXPECT_TRUE(storage->addFile(file("f6", 0), limit, 600).value());

  std::vector<std::thread> racers;
  std::atomic<int> stored{0};
  const Usage wide{1000, 100};
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&, i] {
      if (storage->addFile(file("r" + std::to_string(i), 300, 5000), wide, 600).value()) ++stored;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(stored.load(), 3);  // 3 x 300 fits in 1000, a fourth does not
}

// A download in flight when its relay stops is given back when the storage
// opens again (the relay that served it is gone); a finished one is not.
TEST_F(StorageTest, DownloadsInFlightAtAStoppedRelayAreGivenBack) {
  int64_t a = pending("a@x.org", "GOOD-CODE");
  StoredFile f;
  f.id = "f1";
  f.senderId = f.recipientId = a;
  f.sizeBytes = 1;
  f.sha256 = "00";
  f.downloadsLeft = f.maxDownloads = 3;
  f.expiresAt = 500;
  ASSERT_TRUE(storage->addFile(f, Usage{1000, 10}, 0).value());
  EXPECT_EQ(storage->takeDownload("f1", a, 1, 600).value(), 2);
  EXPECT_EQ(storage->takeDownload("f1", a, 1, 600).value(), 1);
  EXPECT_FALSE(storage->finishDownload("f1", true).value());
  storage.reset();  // the relay stops with one download in flight
  storage = test::openStorage(dir.path());
  EXPECT_EQ(storage->fileById("f1", 1).value()->downloadsLeft, 2);
  // Both remaining downloads delivered: the record goes with the last.
  EXPECT_EQ(storage->takeDownload("f1", a, 1, 600).value(), 1);
  EXPECT_EQ(storage->takeDownload("f1", a, 1, 600).value(), 0);
  EXPECT_FALSE(storage->takeDownload("f1", a, 1, 600).value());
  EXPECT_FALSE(storage->finishDownload("f1", true).value());
  EXPECT_TRUE(storage->finishDownload("f1", true).value());
  EXPECT_FALSE(storage->fileKnown("f1").value());
}

TEST_F(StorageTest, ThrottleEventsCountWithinTheirWindow) {
  auto take = [&](const char* key, int64_t now) {
    return storage->takeThrottle("challenge", key, 2, 60, now).value();
  };
  EXPECT_FALSE(take("a", 100));
  EXPECT_FALSE(take("a", 110));
  EXPECT_EQ(take("a", 120), 40);  // the first leaves the window at 160
  EXPECT_FALSE(take("b", 120));   // other keys are their own
  EXPECT_FALSE(take("a", 160));
  EXPECT_EQ(storage->takeThrottle("register", "a", 2, 60, 160).value(), std::nullopt);
}

}  // namespace
}  // namespace mervanto::relay
