/*
 * Makes each S3 test a new bucket on the server named in the environment, where an unset variable
 * counts as empty and haveS3() then says no.
 */
#include "s3_test_env.h"

#include <cstdlib>
#include <stdexcept>

#include "core/text.h"
#include "relay/blobs/s3_client.h"
#include "relay/secrets.h"

namespace mervanto::relay::test {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

bool haveS3() { return !env("MERVANTO_TEST_S3_ENDPOINT").empty(); }

const char* noS3Reason() { return "no Ceph to test the S3 blob store on: scripts/test starts one"; }

S3Settings freshS3Bucket() {
  S3Settings s;
  s.location.endpoint = env("MERVANTO_TEST_S3_ENDPOINT");
  // A random name keeps tests apart; S3 bucket names allow no capitals.
  s.location.bucket = "t-" + asciiLower(randomHex(8));
  s.location.prefix = "relay/files/";
  s.credentials = {env("MERVANTO_TEST_S3_ACCESS_KEY"), env("MERVANTO_TEST_S3_SECRET_KEY")};
  s.timeouts.connect = std::chrono::seconds(5);
  s.timeouts.stall = std::chrono::seconds(20);
  s.partBytes = kMinPartBytes;
  s.abandonAfter = std::chrono::hours(1);
  S3Client client(s.location, s.credentials, s.timeouts);
  // With an empty object key the PUT goes to the bucket itself and creates it.
  S3Request make{"PUT", "", {}, {}, {}};
  auto r = client.send(make);
  // No reply and a reply other than 200 fail separately.
  if (!r) throw std::runtime_error(r.error().message());
  if (r->status != 200) throw std::runtime_error(client.replyError(make, *r).message());
  return s;
}

}  // namespace mervanto::relay::test
