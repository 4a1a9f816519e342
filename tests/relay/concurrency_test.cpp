// Many clients at once, and a stop and start of the relay: files arrive
// intact with the right counts, and nothing acknowledged is lost.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "relay/blobs/digest.h"
#include "relay_fixture.h"
#include "support/eventually.h"

namespace mervanto::relay::test {
namespace {

// The same seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low eight bits of a draw, so zeros and line ends occur and the transfer is tested on binary
// data.
std::string randomContent(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Forty characters that differ only in the last: 3 gives 39 times 'A' and then '3'. It is meant
// for 0 to 9, since 10 would give ':' and no digit.
std::string fingerprintFor(int i) { return std::string(39, 'A') + static_cast<char>('0' + i); }

TEST(RelayLoad, EightClientsUploadAndDownloadAtOnce) {
  mervanto::test::TempDir dir;
  RunningRelay server(dir.path());
  constexpr int kClients = 8;
  std::vector<std::string> tokens;
  for (int i = 0; i < kClients; ++i) {
    tokens.push_back(accountWithToken(server.relay(), "user" + std::to_string(i) + "@example.com",
                                      fingerprintFor(i)));
  }
  // Each client sends two files to the next one, then downloads what it
  // received, each file twice: all at the same time.
  struct Sent {
    std::string id, content;
  };
  // inbox[i] holds what client i is to receive. Uploading threads add to it under mu; the
  // downloading threads start after all of those are joined and only read, so they take no lock.
  std::vector<std::vector<Sent>> inbox(kClients);
  std::mutex mu;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client c = server.client();
      // The clients form a ring: 0 sends to 1, and 7 sends to 0, so each receives exactly two
      // files.
      int to = (i + 1) % kClients;
      for (int k = 0; k < 2; ++k) {
        UploadForm f;
        f.recipient = "user" + std::to_string(to) + "@example.com";
        f.fingerprint = fingerprintFor(to);
        f.downloads = "2";
        // Every file has its own size and seed, so one delivered in place of another is noticed:
        // client 2's second file has 302001 bytes and seed 21.
        f.content = randomContent(300000 + 1000 * i + k, static_cast<unsigned>(i * 10 + k));
        Answer a = upload(c, tokens[i], f);
        if (a.status != 201) {
          // Failures are counted and checked after the join, because an ASSERT in here would leave
          // only this lambda and not the test.
          ++failures;
          continue;
        }
        // Taken only once the upload is over; held any earlier, it would make the clients upload
        // one after another.
        std::lock_guard lock(mu);
        inbox[to].push_back({a.body["id"], f.content});
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  threads.clear();
  std::atomic<int> intact{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client c = server.client();
      for (const Sent& s : inbox[i]) {
        for (int round = 1; round <= 2; ++round) {
          Answer a = getJson(c, "/api/files/" + s.id + "/download", tokens[i]);
          std::string left =
              httplib::detail::get_header_value(a.headers, "X-Mervanto-Downloads-Left", 0, "");
          // The header must count down from the two allowed: 1 in the first round and 0 in the
          // second. A wrong status, body or count leaves intact short of the total.
          if (a.status == 200 && a.raw == s.content && left == std::to_string(2 - round)) ++intact;
        }
        // Gone once the last download has ended, which is just after its
        // bytes are out: until then another is told one is in progress.
        if (!mervanto::test::eventually([&] {
              return getJson(c, "/api/files/" + s.id + "/download", tokens[i]).status == 404;
            })) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight clients, two files each, two rounds: 32 downloads.
  EXPECT_EQ(intact.load(), kClients * 2 * 2);
  EXPECT_EQ(failures.load(), 0);
}

TEST(RelayLoad, RacingDownloadsGetExactlyTheAllowedCount) {
  mervanto::test::TempDir dir;
  RunningRelay server(dir.path());
  std::string alice = accountWithToken(server.relay(), "alice@example.com", fingerprintFor(1));
  std::string bob = accountWithToken(server.relay(), "bob@example.com", fingerprintFor(2));
  httplib::Client c = server.client();
  UploadForm f{"bob@example.com", fingerprintFor(2), "1", "3", randomContent(200000, 7)};
  Answer up = upload(c, alice, f);
  ASSERT_EQ(up.status, 201) << up.raw;
  std::string id = up.body["id"];
  // Ten requests race for three downloads. The totals of 3 and 7 account for all ten, so a cut
  // body or an unexpected status such as 500 fails the test as well.
  std::atomic<int> got{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      httplib::Client mine = server.client();
      Answer a = getJson(mine, "/api/files/" + id + "/download", bob);
      if (a.status == 200 && a.raw == f.content) ++got;
      // Refused as used up, or while the last ones are still on their way.
      if (a.status == 404 || a.status == 409 || a.status == 410) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.load(), 3);
  EXPECT_EQ(refused.load(), 7);
}

TEST(RelayRestart, FilesAccountsAndSessionsSurvive) {
  mervanto::test::TempDir dir;
  std::string id, bob, content = randomContent(100000, 3);
  // Remembered so that the second relay comes up at the same address as the first.
  int port = 0;
  {
    // The inner block ends the first relay before the second one opens the same folder. What must
    // outlive it, the id, the token and the port, is declared outside.
    RunningRelay server(dir.path());
    port = server.port();
    std::string alice = accountWithToken(server.relay(), "alice@example.com", fingerprintFor(1));
    bob = accountWithToken(server.relay(), "bob@example.com", fingerprintFor(2));
    httplib::Client c = server.client();
    Answer up = upload(c, alice, {"bob@example.com", fingerprintFor(2), "24", "2", content});
    ASSERT_EQ(up.status, 201);
    id = up.body["id"];
    // Uses one of the two downloads before the stop, so the count read after the restart must be
    // 1: neither the file nor its reduced count may be lost.
    ASSERT_EQ(getJson(c, "/api/files/" + id + "/download", bob).status, 200);
  }
  RunningRelay again(dir.path(), {}, port);
  httplib::Client c = again.client();
  // Bob's token comes from the first run and is used without a new login, which is what shows that
  // sessions survive.
  Answer meta = getJson(c, "/api/files/" + id, bob);
  ASSERT_EQ(meta.status, 200) << meta.raw;
  EXPECT_EQ(meta.body["downloads_left"], 1);
  EXPECT_EQ(meta.body["sender"], "alice@example.com");
  Answer last = getJson(c, "/api/files/" + id + "/download", bob);
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.raw, content);
  EXPECT_EQ(sha256Hex(last.raw), meta.body["sha256"]);
}

TEST(RelayRestart, LeftoversOfACrashAreCleanedUp) {
  mervanto::test::TempDir dir;
  int port = 0;
  {
    // This first run only lays out the data folder, so that the leftovers can be planted where a
    // relay keeps its files.
    RunningRelay server(dir.path());
    port = server.port();
  }
  // A temporary upload and a renamed blob whose record was never committed.
  mervanto::test::writeFile(dir / "data/files/incoming/abc.part", "half");
  mervanto::test::writeFile(dir / "data/files/AAAAAAAAAAAAAAAAAAAAAA", "orphan");
  RunningRelay again(dir.path(), {}, port);
  // Checked at once and without waiting: the cleanup must be done by the time the relay has
  // started.
  EXPECT_FALSE(std::filesystem::exists(dir / "data/files/incoming/abc.part"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data/files/AAAAAAAAAAAAAAAAAAAAAA"));
}

}  // namespace
}  // namespace mervanto::relay::test
