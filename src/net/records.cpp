/*
 * Fills the reply records from parsed JSON, with one readReply overload per record. An overload
 * hands visitFields, directly or through a key table, a list of keys and a callback; the callback
 * gets a key's position in that list and reads the value into the matching field, so the list and
 * the case numbers must change together. Nested records use the same overloads: a key reply reads
 * its history through readList, whose entries read their transitions. Records are not cleared
 * beforehand, so a reused one can keep old values for absent members.
 */
#include "net/records.h"

#include <array>
#include <utility>

namespace mervanto {
namespace {

// The count is part of the type, so joined can size its result and visitKeys can expand a table at
// compile time.
template <size_t N>
using Keys = std::array<std::string_view, N>;

// Order is kept: the keys of a hold positions 0 to N-1 and those of b start at N, which
// readFileWith relies on to tell its extra member apart.
template <size_t N, size_t M>
constexpr Keys<N + M> joined(const Keys<N>& a, const Keys<M>& b) {
  Keys<N + M> out{};
  for (size_t i = 0; i < N; ++i) out[i] = a[i];
  for (size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}

// visitFields is given a braced list, which an array does not turn into by itself, so the index
// pack spells it out: for N = 3 the list becomes {keys[0], keys[1], keys[2]}.
template <size_t N, size_t... I>
Result<> visitKeysImpl(const Json& j, const Keys<N>& keys, std::index_sequence<I...>,
                       const std::function<Result<>(size_t, const Json&)>& visit) {
  return visitFields(j, {keys[I]...}, visit);
}

// visitFields over a key table, so that records sharing members share one.
template <size_t N>
Result<> visitKeys(const Json& j, const Keys<N>& keys,
                   const std::function<Result<>(size_t, const Json&)>& visit) {
  return visitKeysImpl(j, keys, std::make_index_sequence<N>{}, visit);
}

// Reads a JSON array into out, one record per element and in the same order. A value that is no
// array leaves out untouched; a failing element ends the loop with the earlier ones already
// filled, so after an error out may be half read.
template <class T>
Result<> readList(const Json& v, std::string_view field, std::vector<T>& out) {
  if (!v.is_array()) return fail("json: cannot unmarshal into field {} of type array", field);
  // Drops what out held and sets the full size up front, so no reallocation moves the records
  // while they are being filled.
  out.assign(v.size(), T{});
  for (size_t i = 0; i < v.size(); ++i) {
    // A null element keeps its place as a default record: an array of one object and one null
    // gives two elements.
    if (v[i].is_null()) continue;
    if (auto r = readReply(v[i], out[i]); !r) return r;
  }
  return {};
}

// Positions here are the case numbers in readFileMetaField. A count larger than the number of
// names would still compile and leave empty keys at the end.
constexpr Keys<11> kFileMetaKeys = {"id",         "sender",         "sender_fingerprint",
                                    "recipient",  "size_bytes",     "sha256",
                                    "downloads_left", "max_downloads", "status",
                                    "expires_at", "created_at"};

// The default branch is meant for position 10 but takes any later one too: a twelfth key without a
// case of its own would be read into CreatedAt.
Result<> readFileMetaField(size_t i, const Json& v, fileMeta& r) {
  switch (i) {
    case 0: return readString(v, "id", r.ID);
    case 1: return readString(v, "sender", r.Sender);
    case 2: return readString(v, "sender_fingerprint", r.SenderFingerprint);
    case 3: return readString(v, "recipient", r.Recipient);
    case 4: return readInt(v, "size_bytes", r.SizeBytes);
    case 5: return readString(v, "sha256", r.SHA256);
    case 6: return readInt(v, "downloads_left", r.DownloadsLeft);
    case 7: return readInt(v, "max_downloads", r.MaxDownloads);
    case 8: return readString(v, "status", r.Status);
    case 9: return readTime(v, "expires_at", r.ExpiresAt);
    default: return readTime(v, "created_at", r.CreatedAt);
  }
}

// A list element: fileMeta's members and one more text member beside them.
Result<> readFileWith(const Json& j, std::string_view key, fileMeta& meta, std::string& extra) {
  // This is 11, the position joined gives the extra key, right after the shared ones at 0 to 10.
  constexpr size_t kExtra = kFileMetaKeys.size();
  const Keys<kExtra + 1> keys = joined(kFileMetaKeys, Keys<1>{key});
  return visitKeys(j, keys, [&](size_t i, const Json& v) {
    return i == kExtra ? readString(v, key, extra) : readFileMetaField(i, v, meta);
  });
}

}  // namespace

// readReply fills Code and Message but not Status, which has to be set separately. With Status 502
// and no Message the text is "server returned HTTP 502".
std::string APIError::text() const {
  return Message.empty() ? fmt::format("server returned HTTP {}", Status) : Message;
}

// Going through text() gives the error words even when the server sent no message. Code is not
// carried over.
Error APIError::error() const { return Error::api(static_cast<int>(Status), text()); }

Result<> readReply(const Json& j, APIError& r) {
  return visitFields(j, {"error", "message"}, [&](size_t i, const Json& v) {
    return i == 0 ? readString(v, "error", r.Code) : readString(v, "message", r.Message);
  });
}

Result<> readReply(const Json& j, challengeReply& r) {
  return visitFields(j, {"challenge_id", "nonce"}, [&](size_t i, const Json& v) {
    return i == 0 ? readString(v, "challenge_id", r.ChallengeID) : readString(v, "nonce", r.Nonce);
  });
}

Result<> readReply(const Json& j, tokenReply& r) {
  return visitFields(j, {"token", "expires_at", "email", "fingerprint"},
                     [&](size_t i, const Json& v) -> Result<> {
                       switch (i) {
                         case 0: return readString(v, "token", r.Token);
                         case 1: return readTime(v, "expires_at", r.ExpiresAt);
                         case 2: return readString(v, "email", r.Email);
                         default: return readString(v, "fingerprint", r.Fingerprint);
                       }
                     });
}

Result<> readReply(const Json& j, transition& r) {
  return visitFields(j, {"statement", "old_signature", "new_signature"},
                     [&](size_t i, const Json& v) -> Result<> {
                       switch (i) {
                         case 0: return readString(v, "statement", r.Statement);
                         case 1: return readString(v, "old_signature", r.OldSignature);
                         default: return readString(v, "new_signature", r.NewSignature);
                       }
                     });
}

Result<> readReply(const Json& j, historyEntry& r) {
  return visitFields(j, {"fingerprint", "public_key", "transition"},
                     [&](size_t i, const Json& v) -> Result<> {
                       switch (i) {
                         case 0: return readString(v, "fingerprint", r.Fingerprint);
                         case 1: return readString(v, "public_key", r.PublicKey);
                         default:
                           // The record is created when the member is visited, so a missing
                           // transition stays visible as an empty optional. One that is already
                           // there is filled further, not replaced.
                           if (!r.Transition) r.Transition.emplace();
                           return readReply(v, *r.Transition);
                       }
                     });
}

Result<> readReply(const Json& j, keyReply& r) {
  return visitFields(j, {"email", "fingerprint", "public_key", "history"},
                     [&](size_t i, const Json& v) -> Result<> {
                       switch (i) {
                         case 0: return readString(v, "email", r.Email);
                         case 1: return readString(v, "fingerprint", r.Fingerprint);
                         case 2: return readString(v, "public_key", r.PublicKey);
                         // The element type of History selects the historyEntry overload. One
                         // unreadable entry makes the whole key reply fail.
                         default: return readList(v, "history", r.History);
                       }
                     });
}

// Elements of a file list do not come here: receivedFile and sentFile have overloads of their own,
// which are a closer match than this one for their base class.
Result<> readReply(const Json& j, fileMeta& r) {
  return visitKeys(j, kFileMetaKeys, [&](size_t i, const Json& v) { return readFileMetaField(i, v, r); });
}

// r goes in twice, as its fileMeta base and as its own From field. Without this overload readList
// would still compile, through the one for fileMeta, and leave From empty.
Result<> readReply(const Json& j, receivedFile& r) { return readFileWith(j, "from", r, r.From); }

Result<> readReply(const Json& j, sentFile& r) { return readFileWith(j, "to", r, r.To); }

Result<> readReply(const Json& j, listReply& r) {
  // In a fresh record an absent list and an empty array look alike: both give an empty vector.
  return visitFields(j, {"received", "sent"}, [&](size_t i, const Json& v) {
    return i == 0 ? readList(v, "received", r.Received) : readList(v, "sent", r.Sent);
  });
}

// The shared key table does not fit here, as the positions differ: expires_at is 5 in this list
// and 9 in kFileMetaKeys.
Result<> readReply(const Json& j, uploadReply& r) {
  return visitFields(j, {"id", "url", "recipient", "size_bytes", "max_downloads", "expires_at"},
                     [&](size_t i, const Json& v) -> Result<> {
                       switch (i) {
                         case 0: return readString(v, "id", r.ID);
                         case 1: return readString(v, "url", r.URL);
                         case 2: return readString(v, "recipient", r.Recipient);
                         case 3: return readInt(v, "size_bytes", r.SizeBytes);
                         case 4: return readInt(v, "max_downloads", r.MaxDownloads);
                         default: return readTime(v, "expires_at", r.ExpiresAt);
                       }
                     });
}

// Members the server does not name keep the defaults of a fresh record: zero for the numbers and
// false for UploadStreaming, so streaming has to be announced.
Result<> readReply(const Json& j, serverInfo& r) {
  return visitFields(j,
                     {"max_file_bytes", "max_ttl_hours", "max_downloads", "default_ttl_hours",
                      "default_downloads", "upload_streaming"},
                     [&](size_t i, const Json& v) -> Result<> {
                       switch (i) {
                         case 0: return readInt(v, "max_file_bytes", r.MaxFileBytes);
                         case 1: return readInt(v, "max_ttl_hours", r.MaxTTLHours);
                         case 2: return readInt(v, "max_downloads", r.MaxDownloads);
                         case 3: return readInt(v, "default_ttl_hours", r.DefaultTTLHours);
                         case 4: return readInt(v, "default_downloads", r.DefaultDownloads);
                         default: return readBool(v, "upload_streaming", r.UploadStreaming);
                       }
                     });
}

// APIError also has a "message" member, and unknown members are ignored, so an error reply would
// be read here without complaint. The status, not the reader, has to tell the two apart.
Result<> readReply(const Json& j, registerReply& r) {
  return visitFields(j, {"fingerprint", "message"}, [&](size_t i, const Json& v) {
    return i == 0 ? readString(v, "fingerprint", r.Fingerprint) : readString(v, "message", r.Message);
  });
}

Result<> readReply(const Json& j, accountReply& r) {
  return visitFields(j, {"email", "fingerprint", "created_at"},
                     [&](size_t i, const Json& v) -> Result<> {
                       switch (i) {
                         case 0: return readString(v, "email", r.Email);
                         case 1: return readString(v, "fingerprint", r.Fingerprint);
                         default: return readTime(v, "created_at", r.CreatedAt);
                       }
                     });
}

// With a single key the position can only be 0, so the callback leaves it unnamed.
Result<> readReply(const Json& j, rotateReply& r) {
  return visitFields(j, {"fingerprint"},
                     [&](size_t, const Json& v) { return readString(v, "fingerprint", r.Fingerprint); });
}

}  // namespace mervanto
