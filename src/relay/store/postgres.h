#pragma once
// The relay's records in PostgreSQL, for several relay processes that serve
// as one: they share the database, and take turns through its advisory
// locks. The locks are named after the schema, so installations kept in
// different schemas of one server never wait for each other.
#include <memory>
#include <string>

#include "core/error.h"
#include "relay/store/pool.h"
#include "relay/store/sql.h"

namespace mervanto::relay {

// url is a postgresql:// connection URL without a password; password, when
// not empty, is used for it (otherwise libpq may find one in a pgpass file).
Result<std::unique_ptr<Database>> openPostgres(const std::string& url, const std::string& password);
// A pool of up to size connections for leases, made as they are first
// needed, and a home connection, made now.
Result<ConnectionPool> openPostgresPool(const std::string& url, const std::string& password,
                                        size_t size);

// Refuses a URL that is not postgresql:// (or postgres://) or that carries a
// password, which would show in the process list and in shell history.
Result<> checkPostgresUrl(const std::string& url);

}  // namespace mervanto::relay
