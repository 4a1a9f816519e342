/*
 * Runs the test-postgres script as a child process for each step in the life of one PostgreSQL
 * server, which the script knows by its folder.
 */
#include "own_postgres.h"

#include <stdlib.h>

#include <stdexcept>

#include "support/command.h"

namespace mervanto::relay::test {
namespace {

std::string program() { return std::string(MERVANTO_SOURCE_DIR) + "/scripts/test-postgres"; }

}  // namespace

OwnPostgres::OwnPostgres() {
  char name[] = "/tmp/mervanto-pg.XXXXXX";
  // mkdtemp writes the folder's real name over the X's, so name must be a writable array.
  if (!::mkdtemp(name)) throw std::runtime_error("could not make a folder for PostgreSQL");
  dir_ = name;
  auto started = mervanto::test::runCommand({program(), "start", dir_});
  if (started.status != 0) throw std::runtime_error("could not start PostgreSQL: " + started.err);
  // The URL is the first line the script prints; without a newline, the whole output is taken.
  url_ = started.out.substr(0, started.out.find('\n'));
}

OwnPostgres::~OwnPostgres() {
  // A frozen server would not stop.
  (void)mervanto::test::runCommand({program(), "thaw", dir_});
  (void)mervanto::test::runCommand({program(), "stop", dir_});
}

void OwnPostgres::halt() { script("halt"); }
void OwnPostgres::resume() { script("resume"); }
void OwnPostgres::freeze() { script("freeze"); }
void OwnPostgres::thaw() { script("thaw"); }

void OwnPostgres::script(const std::string& verb) {
  auto done = mervanto::test::runCommand({program(), verb, dir_});
  if (done.status != 0) throw std::runtime_error("test-postgres " + verb + ": " + done.err);
}

}  // namespace mervanto::relay::test
