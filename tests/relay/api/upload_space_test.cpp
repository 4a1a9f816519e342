// A disk that fills during an upload (with the free space still above the
// reserve when it began: another program, or relays sharing the folder) is
// answered like a relay below its reserve, 507, and leaves nothing behind.
#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "relay/blobs/folder.h"
#include "relay_fixture.h"

namespace mervanto::relay::test {
namespace {

constexpr const char* kBobFp = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// Writes go through until `room` bytes have gone, then the disk is full.
std::atomic<int64_t> room = 0;
ssize_t fillingWrite(int fd, const void* data, size_t size) {
  if (room.fetch_sub(static_cast<int64_t>(size)) < static_cast<int64_t>(size)) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, data, size);
}

TEST(UploadSpace, ADiskThatFillsDuringAnUploadIs507) {
  mervanto::test::TempDir dir;
  RunningRelay server(dir.path());
  httplib::Client http = server.client();
  std::string alice = accountWithToken(server.relay(), "alice@example.com",
                                       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  accountWithToken(server.relay(), "bob@example.com", kBobFp);
  BlobWriteCall saved = blobWriteCall();
  blobWriteCall() = fillingWrite;
  struct Case {
    const char* name;
    size_t bytes;
  } cases[] = {
      {"full at the last write, when the upload is whole", 20'000},
      {"full half way through the body", 600'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    room = 256 * 1024 - 1;
    if (c.bytes < 64 * 1024) room = 0;
    UploadForm form;
    form.recipient = "bob@example.com";
    form.fingerprint = kBobFp;
    form.content = std::string(c.bytes, 'u');
    Answer a = upload(http, alice, form);
    EXPECT_EQ(a.status, 507) << a.raw;
    EXPECT_EQ(a.body.value("error", ""), "relay_full");
    EXPECT_EQ(a.body.value("message", ""),
              "the relay is out of space for new files; try again later");
  }
  blobWriteCall() = saved;
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "data/files")) {
    if (e.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, 0u);
  EXPECT_TRUE(getJson(http, "/api/files", alice).body["sent"].empty());
}

}  // namespace
}  // namespace mervanto::relay::test
