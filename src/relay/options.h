#pragma once
// The relay's command line: checked into a RelayConfig, or one line saying
// what is wrong.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "relay/config.h"

namespace mervanto::relay {

extern const char* const kUsage;

struct ParsedOptions {
  bool help = false;
  bool version = false;  // --version: print it and stop
  RelayConfig config;
};

// getenv is how MERVANTO_RELAY_SMTP_PASSWORD and MERVANTO_RELAY_DATABASE_PASSWORD
// are read (a seam for tests).
Result<ParsedOptions> parseOptions(const std::vector<std::string>& args,
                                   const std::function<std::string(const char*)>& getenv);

// The S3 store's settings when given names --blobs, from the values of
// --blobs and the --s3-* options; nothing for the folder.
Result<std::optional<S3Settings>> s3Settings(std::map<std::string, std::string>& given,
                                             const std::function<std::string(const char*)>& getenv);

// A --database value: sqlite:PATH or a postgresql:// URL without a password.
Result<> checkDatabase(const std::string& value);

// The canonical form of a base URL: lower-case scheme and host with optional
// port, no path, no trailing slash; the form clients sign in the challenge.
Result<std::string> canonicalPublicUrl(const std::string& url);

}  // namespace mervanto::relay
