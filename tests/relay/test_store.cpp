/*
 * Picks the database for a test folder and opens storage on it. On SQLite the URL is empty and the
 * data is a file in the folder. On PostgreSQL the folder gets its own schema, and the URL is kept
 * in a file there, so reopening the folder finds the same data.
 */
#include "test_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "relay/secrets.h"
#include "relay/store/postgres.h"

namespace mervanto::relay::test {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string serverUrl() { return env("MERVANTO_TEST_POSTGRES_URL"); }

Result<std::unique_ptr<Database>> connectServer() { return openPostgres(serverUrl(), ""); }

// Skips the PostgreSQL run where no server was started (plain ctest), and
// fails it where one was promised but cannot be reached.
class PostgresEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!onPostgres()) return;
    if (serverUrl().empty()) {
      GTEST_SKIP() << "no PostgreSQL to test on: scripts/test starts one";
    }
    auto db = connectServer();
    ASSERT_TRUE(db) << "MERVANTO_TEST_POSTGRES_URL is set but " << db.error().message();
  }
};

// Initialized before main runs, so the environment is registered before the tests start;
// googletest owns and deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

}  // namespace

bool onPostgres() { return env("MERVANTO_TEST_STORE") == "postgresql"; }

std::string databaseFor(const std::filesystem::path& dir) {
  if (!onPostgres()) return "";
  std::filesystem::path remembered = dir / "database-url";
  if (std::ifstream in(remembered); in) {
    std::string url;
    std::getline(in, url);
    return url;
  }
  std::string schema = "t_" + randomHex(8);
  auto db = connectServer();
  if (!db) throw std::runtime_error(db.error().message());
  std::string create = "CREATE SCHEMA " + schema;
  if (auto r = (*db)->exec(create.c_str()); !r) throw std::runtime_error(r.error().message());
  std::string base = serverUrl();
  // The URL may already carry parameters: "?" starts the query, "&" extends it. The "=" inside the
  // options value is written %3D so that it is not read as a separator.
  std::string url = base + (base.find('?') == std::string::npos ? "?" : "&") +
                    "options=-csearch_path%3D" + schema;
  // ofstream creates no folders, so dir must exist first. Writing after CREATE SCHEMA succeeded
  // means a remembered URL names a schema that was made.
  std::filesystem::create_directories(dir);
  std::ofstream(remembered) << url << "\n";
  return url;
}

std::unique_ptr<Storage> openStorage(const std::filesystem::path& dir) {
  std::string url = databaseFor(dir);
  if (url.empty()) return std::move(Storage::open(dir / "t.db").value());
  auto db = openPostgres(url, "");
  if (!db) throw std::runtime_error(db.error().message());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::move(
      Storage::open(std::move(*db), std::chrono::duration_cast<std::chrono::seconds>(now).count())
          .value());
}

}  // namespace mervanto::relay::test
