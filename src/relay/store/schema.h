#pragma once
// The tables the relay keeps, and the steps that bring an older database up
// to them. Each database records the version it is at; a relay starting on
// it applies the steps it lacks, in one transaction, and refuses a database
// made by a newer relay.
#include "core/error.h"
#include "relay/store/sql.h"

namespace mervanto::relay {

Result<> migrate(Database& db);

}  // namespace mervanto::relay
