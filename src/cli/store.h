#pragma once
// The configuration folder and the three state files in it. Every write goes
// to a private temporary file that then replaces the old file in one step, so
// a reader sees either the old or the new content in full; links (and, where
// owners exist, files of other users) are never read or written through.
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace mervanto {

// The configuration folder: $MERVANTO_CONFIG_DIR as given, else
// $XDG_CONFIG_HOME/mervanto, else the platform's per-user folder + /mervanto.
// Nothing is created.
Result<std::string> configDir();

// The names of the three state files in the folder.
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kSessionFile = "session.json";
inline constexpr std::string_view kKnownKeysFile = "known_keys.json";

// config.json
struct Config {
  std::string Server;       // "server", omitted when empty
  std::string Email;        // "email", omitted when empty
  std::string Fingerprint;  // "fingerprint", omitted when empty
};

// session.json
struct Session {
  std::string Server;       // "server"
  std::string Email;        // "email"
  std::string Fingerprint;  // "fingerprint"
  std::string Token;        // "token"
  Time ExpiresAt;           // "expires_at"
};

// One contact's pinned key in known_keys.json.
struct PinnedKey {
  std::string Fingerprint;  // "fingerprint"
  bool Verified = false;    // "verified"
  Time PinnedAt;            // "pinned_at", written also when zero
  std::string Via;          // "via", omitted when empty

  // Reads one value of the file: a bare fingerprint text (the older form of
  // the file) or the full record.
  Result<> UnmarshalJSON(const Json& value);
};

// known_keys.json: canonical email → pin, written sorted by email.
using KnownKeys = std::map<std::string, PinnedKey>;

// The JSON form of each record, as save writes it and load reads it.
Result<Json> toJson(const Config& c);
Result<Json> toJson(const Session& s);
Result<Json> toJson(const PinnedKey& k);
Result<Json> toJson(const KnownKeys& k);
Result<> fromJson(const Json& j, Config& c);
Result<> fromJson(const Json& j, Session& s);
Result<> fromJson(const Json& j, KnownKeys& k);

class store {
 public:
  explicit store(std::string dir) : dir(std::move(dir)) {}

  std::string dir;

  // dir joined with a bare file name such as "config.json".
  std::string path(std::string_view name) const;

  // Refuses a folder that is a link or not a folder; a missing one passes.
  Result<> secure() const;

  // Fills rec from the file; a missing file leaves rec as it was.
  template <class T>
  Result<> load(std::string_view name, T& rec) const {
    auto json = readJson(name);
    if (!json) return fail(json.error());
    if (!*json || (*json)->is_null()) return {};
    return fromJson(**json, rec);
  }

  // Replaces the file with rec's JSON form, creating the folder (0700) if
  // needed; the file is 0600.
  template <class T>
  Result<> save(std::string_view name, const T& rec) const {
    auto json = toJson(rec);
    if (!json) return fail(json.error());
    return writeJson(name, *json);
  }

  // Deletes the file; any failure is ignored.
  void remove(std::string_view name) const;

 private:
  Result<std::optional<Json>> readJson(std::string_view name) const;
  Result<> writeJson(std::string_view name, const Json& json) const;
};

}  // namespace mervanto
