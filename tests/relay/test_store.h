#pragma once
// Which database the relay tests run on. ctest runs them twice: as they
// are, on SQLite, and with MERVANTO_TEST_STORE=postgresql on the throwaway
// PostgreSQL that scripts/test starts (its URL in MERVANTO_TEST_POSTGRES_URL).
// Each test folder then gets a schema of its own in that server.
#include <filesystem>
#include <memory>
#include <string>

#include "relay/store/storage.h"

namespace mervanto::relay::test {

bool onPostgres();

// The --database value for a relay whose folder is dir: empty on SQLite (the
// relay's default), otherwise a postgresql:// URL naming dir's own schema,
// made on first use and the same for every relay given the same dir.
std::string databaseFor(const std::filesystem::path& dir);

// Storage on the database the tests run on, for dir.
std::unique_ptr<Storage> openStorage(const std::filesystem::path& dir);

}  // namespace mervanto::relay::test
