#pragma once
// The relay's records in one SQLite file, for a relay that runs as one
// process: the zero-setup default.
#include <filesystem>
#include <memory>

#include "core/error.h"
#include "relay/store/pool.h"
#include "relay/store/sql.h"

namespace mervanto::relay {

// A relay creates the file if need be and holds it alone; the
// administration verbs open an existing one beside the relay that holds it
// (SQLite itself keeps their transactions apart).
enum class SqliteUse { relay, beside };

Result<std::unique_ptr<Database>> openSqlite(const std::filesystem::path& path,
                                             SqliteUse use = SqliteUse::relay);

// The relay's connections to its file: the first for the relay's own
// locks and up to size more, made as needed, so that readers run side by
// side (WAL) while writers take turns, and commits share their syncs.
Result<ConnectionPool> openSqlitePool(const std::filesystem::path& path, size_t size);

}  // namespace mervanto::relay
