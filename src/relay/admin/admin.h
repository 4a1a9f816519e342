#pragma once
// `mervanto-relay admin VERB`: what an operator does to accounts and files,
// on the same records (and, for deletions, the same blob store) that the
// relays use, while they run. Lists never show a file's contents, a key's
// secret or a token; every change is logged.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "relay/config.h"

namespace mervanto::relay::admin {

extern const char* const kAdminUsage;

enum class Verb { accounts, account, disable, enable, deleteAccount, files, deleteFile };

struct AdminRequest {
  bool help = false;
  Verb verb = Verb::accounts;
  std::string target;   // the email or file ID the verb acts on
  std::string account;  // files --account EMAIL
  bool json = false;
  // Where the records and blobs are: dataDir, database, databasePassword.
  RelayConfig config;
};

// args are what follows "admin". Errors are mistakes on the command line.
Result<AdminRequest> parseAdmin(const std::vector<std::string>& args,
                                const std::function<std::string(const char*)>& getenv);

// Runs the verb; gives what goes to standard output. Changes are logged
// (standard error and the system log), naming who made them.
Result<std::string> runAdmin(const AdminRequest& request, int64_t now);

}  // namespace mervanto::relay::admin
