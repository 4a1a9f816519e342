#pragma once
// The relay's records in one SQLite file, for a relay that runs as one
// process: the zero-setup default.
#include <filesystem>
#include <memory>

#include "core/error.h"
#include "relay/store/sql.h"

namespace mervanto::relay {

// A relay creates the file if need be and holds it alone; the
// administration verbs open an existing one beside the relay that holds it
// (SQLite itself keeps their transactions apart).
enum class SqliteUse { relay, beside };

Result<std::unique_ptr<Database>> openSqlite(const std::filesystem::path& path,
                                             SqliteUse use = SqliteUse::relay);

}  // namespace mervanto::relay
