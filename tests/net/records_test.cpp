// Reading the server's replies into the wire records.
#include <gtest/gtest.h>

#include "net/records.h"

namespace mervanto {
namespace {

// On a parse failure the test is marked failed but goes on with an empty Json, so the optional is
// not dereferenced without a value.
Json parsed(std::string_view text) {
  auto j = parseJson(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// The keys mix cases ("ID", "SHA256", "TO") to show that members are matched without regard to
// case, and "extra" shows that an unknown member does not spoil the reply.
TEST(RecordsTest, ListElementsHoldTheOtherPartyBesideTheFileMembers) {
  listReply list;
  ASSERT_TRUE(readReply(parsed(R"({
    "received": [{"from": "ann@x.org", "ID": "AAAAAAAAAAAAAAAAAAAAAA", "size_bytes": 12,
                  "SHA256": "AB", "expires_at": "2030-01-02T03:04:05Z", "status": "active",
                  "downloads_left": 2, "max_downloads": 3, "extra": true}, null],
    "sent": [{"TO": "bob@y.org", "recipient": "bob@y.org", "created_at": "2029-12-31T23:00:00+01:00"}]
  })"),
                        list));
  // A fatal check, because the lines below index into the vector.
  ASSERT_EQ(list.Received.size(), 2u);
  const receivedFile& got = list.Received[0];
  EXPECT_EQ(got.From, "ann@x.org");
  EXPECT_EQ(got.ID, "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(got.SizeBytes, 12);
  EXPECT_EQ(got.SHA256, "AB");
  EXPECT_EQ(got.Status, "active");
  EXPECT_EQ(got.DownloadsLeft, 2);
  EXPECT_EQ(got.MaxDownloads, 3);
  EXPECT_EQ(got.ExpiresAt.rfc3339(), "2030-01-02T03:04:05Z");
  EXPECT_TRUE(list.Received[1].ID.empty()) << "a null element is an empty record";
  ASSERT_EQ(list.Sent.size(), 1u);
  EXPECT_EQ(list.Sent[0].To, "bob@y.org");
  // The offset survives the round trip: the time is printed with +01:00 as it came, not converted
  // to UTC.
  EXPECT_EQ(list.Sent[0].CreatedAt.rfc3339(), "2029-12-31T23:00:00+01:00");
}

TEST(RecordsTest, HistoryTransitionIsOptional) {
  keyReply key;
  ASSERT_TRUE(readReply(parsed(R"({
    "email": "a@b.c", "fingerprint": "F0", "public_key": "K0",
    "history": [
      {"fingerprint": "F1", "public_key": "K1"},
      {"fingerprint": "F2", "public_key": "K2", "transition": null},
      {"fingerprint": "F3", "public_key": "K3",
       "Transition": {"statement": "S", "OLD_signature": "O", "new_signature": "N"}}
    ]})"),
                        key));
  // The three entries are the three forms a transition can take: absent, null and an object. The
  // first two must both leave it unset.
  ASSERT_EQ(key.History.size(), 3u);
  EXPECT_FALSE(key.History[0].Transition);
  EXPECT_FALSE(key.History[1].Transition);
  ASSERT_TRUE(key.History[2].Transition);
  EXPECT_EQ(key.History[2].Transition->Statement, "S");
  EXPECT_EQ(key.History[2].Transition->OldSignature, "O");
  EXPECT_EQ(key.History[2].Transition->NewSignature, "N");
  EXPECT_EQ(key.History[2].Fingerprint, "F3");
}

TEST(RecordsTest, ExactKeyWinsOverCaseFoldedOneAndLaterDuplicateWins) {
  tokenReply token;
  ASSERT_TRUE(readReply(parsed(R"({"TOKEN": "folded", "token": "exact", "email": "1", "Email": "2"})"),
                        token));
  // Both spellings fill the same field, in document order.
  EXPECT_EQ(token.Token, "exact");
  // Here the exact spelling comes first and the folded "Email" still replaces it, so the later
  // member decides, not the closer match.
  EXPECT_EQ(token.Email, "2");
  EXPECT_TRUE(token.ExpiresAt.isZero());
}

TEST(RecordsTest, MalformedMembersMakeTheReplyUnreadable) {
  struct Case {
    const char* name;
    const char* json;
  };
  // Each case is a lone bad member, so the failure can only come from it. 18446744073709551615 is
  // 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one; it has to be refused,
  // not wrapped to -1.
  for (const Case& c : {
           Case{"text for an integer", R"({"size_bytes": "12"})"},
           Case{"fraction for an integer", R"({"size_bytes": 1.5})"},
           Case{"integer past 64 bits", R"({"size_bytes": 18446744073709551615})"},
           Case{"time that is not RFC 3339", R"({"expires_at": "tomorrow"})"},
           Case{"number for a time", R"({"created_at": 5})"},
           Case{"not an object", R"(["id"])"},
       }) {
    SCOPED_TRACE(c.name);
    fileMeta meta;
    EXPECT_FALSE(readReply(parsed(c.json), meta));
  }
  // The same strictness holds for nested values: an object where the list of entries belongs, and
  // text where a transition object belongs.
  keyReply key;
  EXPECT_FALSE(readReply(parsed(R"({"history": {"fingerprint": "F"}})"), key));
  historyEntry entry;
  EXPECT_FALSE(readReply(parsed(R"({"transition": "signed"})"), entry));
}

TEST(RecordsTest, APIErrorTextFallsBackToTheStatus) {
  APIError e{.Status = 429, .Code = "slow_down", .Message = ""};
  EXPECT_EQ(e.text(), "server returned HTTP 429");
  EXPECT_EQ(e.error().kind(), ErrorKind::api);
  EXPECT_EQ(e.error().status(), 429);
  // Once the server sends a message it is used word for word, with neither the status nor the code
  // added.
  e.Message = "Too many attempts; wait a minute.";
  EXPECT_EQ(e.error().message(), "Too many attempts; wait a minute.");
}

}  // namespace
}  // namespace mervanto
