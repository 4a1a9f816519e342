/*
 * Takes emails out of user ID text and works out a key's expiry from its primary identity.
 */
#include "openpgp/identity.h"

#include "core/case_fold.h"
#include "core/text.h"
#include "openpgp/validity.h"

namespace mervanto::openpgp {

std::string userIdEmail(std::string_view userId) {
  size_t open = userId.find('<');
  if (open != std::string_view::npos) {
    size_t close = userId.find('>', open + 1);
    // An opening bracket that is never closed gives no email, even when the text holds an at sign.
    if (close == std::string_view::npos) return {};
    return std::string(trimSpace(userId.substr(open + 1, close - open - 1)));
  }
  std::string_view name = trimSpace(userId);
  if (name.find('@') != std::string_view::npos) return std::string(name);
  return {};
}

bool hasEmail(const Key& key, std::string_view email) {
  for (const UserId& uid : key.userIds) {
    std::string found = userIdEmail(uid.text());
    // Skipping empty results keeps a user ID without an email from matching an empty argument.
    if (!found.empty() && equalFold(found, email)) return true;
  }
  return false;
}

Time keyExpiry(const Key& key) {
  const UserId* uid = primaryIdentity(key);
  const Signature* self = uid ? uid->selfSignature() : nullptr;
  if (!self || self->keyExpiresAfter == 0) return Time();
  // With created 1700000000 and 86400 seconds this gives 1700086400, one day later.
  return Time::fromUnix(int64_t(key.primary.created) + self->keyExpiresAfter);
}

}  // namespace mervanto::openpgp
