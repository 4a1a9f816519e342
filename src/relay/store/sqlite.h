#pragma once
// The relay's records in one SQLite file, for a relay that runs as one
// process: the zero-setup default.
#include <filesystem>
#include <memory>

#include "core/error.h"
#include "relay/store/sql.h"

namespace mervanto::relay {

Result<std::unique_ptr<Database>> openSqlite(const std::filesystem::path& path);

}  // namespace mervanto::relay
