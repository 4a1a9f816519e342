#pragma once
// The throwaway Ceph that scripts/test starts (scripts/test-s3): its
// endpoint and keys from MERVANTO_TEST_S3_*, and a fresh bucket for each
// test. Where they are not set (plain ctest) the object-store tests are
// skipped with a message that says so; scripts/test always sets them, and
// fails before the tests when Ceph cannot start.
#include <string>

#include "relay/blobs/s3_location.h"

namespace mervanto::relay::test {

bool haveS3();
// The message to skip with when there is no Ceph.
const char* noS3Reason();

// Settings for a new, empty bucket of its own (the prefix is set too, so
// that keys under a prefix are what is tested).
S3Settings freshS3Bucket();

}  // namespace mervanto::relay::test
