/*
 * Turns the account settings, the session and the pinned keys into JSON and back, and keeps each
 * JSON value as a named file in one configuration folder. Saving goes from a toJson overload to
 * writeJson, which replaces the target by renaming a finished temporary file; loading goes through
 * readJson to a fromJson overload. Errors travel back as Result values, except that remove drops
 * its own. The folder itself is checked by secure, which writeJson calls once the folder has been
 * made.
 */
#include "cli/store.h"

#include "core/json_write.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace mervanto {
namespace {

// An unset variable and an empty one look the same to callers, so both fall through to the next
// choice in configDir.
std::string env(const char* name) {
  return environmentValue(name).value_or("");
}

// Times are written as RFC 3339 text, which only four-digit years can hold.
Result<Json> timeJson(const Time& t) {
  int64_t year = t.civil().year;
  // Year 9999 passes and 10000 fails, so a record holding such a time is refused before any of it
  // is written.
  if (year < 0 || year > 9999) return fail("Time.MarshalJSON: year outside of range [0,9999]");
  return Json(t.rfc3339());
}

// The full record, without the older-form rule of PinnedKey.
Result<> readPlainPin(const Json& j, PinnedKey& k) {
  return visitFields(j, {"fingerprint", "verified", "pinned_at", "via"},
                     [&](size_t i, const Json& v) -> Result<> {
                       // The cases follow the order of the name list above: index 2 is pinned_at,
                       // and the default is via. Change both together.
                       switch (i) {
                         case 0:
                           return readString(v, "fingerprint", k.Fingerprint);
                         case 1:
                           return readBool(v, "verified", k.Verified);
                         case 2:
                           return readTime(v, "pinned_at", k.PinnedAt);
                         default:
                           return readString(v, "via", k.Via);
                       }
                     });
}

}  // namespace

// The first setting that is not empty wins. MERVANTO_CONFIG_DIR is used exactly as given, while
// the other two are parent folders: an XDG_CONFIG_HOME of /home/u/.cfg gives
// /home/u/.cfg/mervanto.
Result<std::string> configDir() {
  if (std::string dir = env("MERVANTO_CONFIG_DIR"); !dir.empty()) return dir;
  if (std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) return joinPath(xdg, "mervanto");
  auto base = userConfigDir();
  if (!base) return fail(base.error());
  return joinPath(*base, "mervanto");
}

Result<Json> toJson(const Config& c) {
  Json j = Json::object();
  // Empty settings are left out, so a blank Config becomes an empty object.
  if (!c.Server.empty()) j["server"] = c.Server;
  if (!c.Email.empty()) j["email"] = c.Email;
  if (!c.Fingerprint.empty()) j["fingerprint"] = c.Fingerprint;
  return j;
}

Result<Json> toJson(const Session& s) {
  auto expires = timeJson(s.ExpiresAt);
  if (!expires) return fail(expires.error());
  Json j = Json::object();
  j["server"] = s.Server;
  j["email"] = s.Email;
  j["fingerprint"] = s.Fingerprint;
  j["token"] = s.Token;
  j["expires_at"] = *expires;
  return j;
}

Result<Json> toJson(const PinnedKey& k) {
  auto pinned = timeJson(k.PinnedAt);
  if (!pinned) return fail(pinned.error());
  Json j = Json::object();
  j["fingerprint"] = k.Fingerprint;
  j["verified"] = k.Verified;
  j["pinned_at"] = *pinned;
  if (!k.Via.empty()) j["via"] = k.Via;
  return j;
}

Result<Json> toJson(const KnownKeys& keys) {
  Json j = Json::object();
  for (const auto& [email, pin] : keys) {  // the map is sorted by email
    // One pin that cannot be written fails the whole map, so no shortened list of keys is
    // returned.
    auto v = toJson(pin);
    if (!v) return fail(v.error());
    j[email] = *v;
  }
  return j;
}

Result<> fromJson(const Json& j, Config& c) {
  return visitFields(j, {"server", "email", "fingerprint"}, [&](size_t i, const Json& v) {
    // Must stay in the same order as the list given to visitFields and the pointers in fields,
    // since one index serves all three.
    static constexpr std::string_view kNames[] = {"server", "email", "fingerprint"};
    std::string* fields[] = {&c.Server, &c.Email, &c.Fingerprint};
    return readString(v, kNames[i], *fields[i]);
  });
}

Result<> fromJson(const Json& j, Session& s) {
  return visitFields(j, {"server", "email", "fingerprint", "token", "expires_at"},
                     [&](size_t i, const Json& v) -> Result<> {
                       switch (i) {
                         case 0:
                           return readString(v, "server", s.Server);
                         case 1:
                           return readString(v, "email", s.Email);
                         case 2:
                           return readString(v, "fingerprint", s.Fingerprint);
                         case 3:
                           return readString(v, "token", s.Token);
                         default:
                           return readTime(v, "expires_at", s.ExpiresAt);
                       }
                     });
}

Result<> fromJson(const Json& j, KnownKeys& keys) {
  if (!j.is_object()) return fail("json: cannot unmarshal into known keys: not an object");
  for (const auto& [email, value] : j.items()) {
    // Each entry starts afresh, so a later duplicate replaces an earlier one.
    PinnedKey pin;
    // An entry enters the map only once it has been read in full, but entries stored before a
    // failing one stay in keys.
    if (auto r = pin.UnmarshalJSON(value); !r) return r;
    keys[email] = std::move(pin);
  }
  return {};
}

Result<> PinnedKey::UnmarshalJSON(const Json& value) {
  // A text (or null, which reads as an empty text) is the older form: a bare
  // fingerprint, unverified and with no time.
  if (value.is_string() || value.is_null()) {
    *this = PinnedKey{};
    if (value.is_string()) Fingerprint = value.get<std::string>();
    return {};
  }
  return readPlainPin(value, *this);
}

std::string store::path(std::string_view name) const { return joinPath(dir, name); }

Result<> store::secure() const {
  // "link/" or "link/." would have the look follow the link.
  auto info = lstatFile(withoutTrailingDots(dir));
  if (!info) return fail(info.error());
  // A folder that does not exist yet passes, which is why writeJson creates it before asking.
  if (!*info) return {};
  if ((*info)->type != FileType::directory) {
    return fail("{} must be a directory, not a link or file; Mervanto won't keep credentials there",
                dir);
  }
  return {};
}

// An empty optional is a success that means there is no content to parse; text that does not parse
// is an error.
Result<std::optional<Json>> store::readJson(std::string_view name) const {
  const std::string file = path(name);
  auto info = lstatFile(file);
  // A failed look is not reported here; the read that follows then decides the outcome.
  if (info && *info && ((*info)->type == FileType::symlink || (*info)->ownedByOther)) {
    return fail("{} is a link or belongs to another user; Mervanto won't read it", file);
  }
  auto content = readWholeFile(file);
  if (!content) return fail(content.error());
  if (!*content) return std::optional<Json>{};
  auto json = parseJson(**content);
  if (!json) return fail(json.error());
  return std::optional<Json>{std::move(*json)};
}

Result<> store::writeJson(std::string_view name, const Json& json) const {
  if (auto r = makeDirs(dir, 0700); !r) return r;
  // The folder may have been reached through a link; refuse that even now.
  if (auto r = secure(); !r) return r;
  std::string text = writeJsonIndented(json);
  text += '\n';

  // The temporary file sits in the same folder as its target, so the rename stays within one file
  // system. A name of session.json gives the pattern .session.json.*
  auto tmp = TempFile::create(dir, "." + std::string(name) + ".*");
  if (!tmp) return fail(tmp.error());
  // The temporary name is removed whenever this returns; after the rename
  // there is nothing left under it.
  if (auto r = tmp->write(text); !r) return r;
  // Permissions are set and the file closed before the rename, so the final name never shows a
  // half-written file or one with wider access.
  if (auto r = tmp->chmod(0600); !r) return r;
  if (auto r = tmp->close(); !r) return r;
  return renameFile(tmp->path(), path(name));
}

void store::remove(std::string_view name) const { (void)removeFile(path(name)); }

}  // namespace mervanto
