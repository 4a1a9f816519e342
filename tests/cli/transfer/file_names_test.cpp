// What get makes of the link the user pasted and of the file name the sender
// put in the payload, and the in-memory pipe between gpg and the check of the
// signature.
#include "cli/transfer/file_names.h"

#include <gtest/gtest.h>

#include <thread>

#include "cli/transfer/bounded_pipe.h"
#include "support/temp_dir.h"

namespace mervanto {
namespace {

const std::string kId = "AbCdEfGhIjKlMnOpQrStUv";

TEST(FileIDFromArg, LinksAndBareIDs) {
  for (const std::string& arg :
       {kId, "https://relay.example/f/" + kId, "https://relay.example/f/" + kId + "/",
        "  " + kId + "\n", "http://127.0.0.1:8080/x/f/y/f/" + kId}) {
    SCOPED_TRACE(arg);
    auto id = fileIDFromArg(arg);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, kId);
  }
  for (const std::string& arg : {kId.substr(1), kId + "x", kId.substr(1) + "-",
                                 "https://relay.example/f/" + kId + "?x=1", std::string()}) {
    SCOPED_TRACE(arg);
    auto id = fileIDFromArg(arg);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), ErrorKind::usage);
    EXPECT_EQ(id.error().message(), "that doesn't look like a Mervanto link or file ID");
  }
}

TEST(SafeFilename, TheSendersNameBecomesOnePlainName) {
  const std::string longStem(296, 'a');
  struct Case {
    std::string carried, saved;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../x", "x"},
      {"..\\..\\x", "x"},
      {"C:x", "x"},
      {"//server/share/x", "x"},
      {"\\\\server\\share\\x", "x"},
      {"//./device/x", "x"},
      {"dir/", "dir"},
      {"", "mervanto-download"},
      {"...", "mervanto-download"},
      {"///", "mervanto-download"},
      {"_CONSOLE", "mervanto-download"},
      {"a\tb", "a_b"},
      {"ab:c", "ab_c"},
      {"x\x7fy\xc2\x85z", "x_y_z"},
      {"  .hidden name ", "hidden name"},
      {"Résumé 2024.txt", "Résumé 2024.txt"},
      {longStem + ".pdf", std::string(196, 'a') + ".pdf"},
      {longStem + "." + std::string(24, 'e'), std::string(200, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.carried);
    EXPECT_EQ(safeFilename(c.carried), c.saved);
  }
}

TEST(UniquePath, CountsUpPastTakenNames) {
  test::TempDir dir;
  auto at = [&](const std::string& name) { return (dir / name).string(); };
  EXPECT_EQ(*uniquePath(at("report.pdf")), at("report.pdf"));
  test::writeFile(dir / "report.pdf", "");
  EXPECT_EQ(*uniquePath(at("report.pdf")), at("report (2).pdf"));
  test::writeFile(dir / "report (2).pdf", "");
  EXPECT_EQ(*uniquePath(at("report.pdf")), at("report (3).pdf"));
  test::writeFile(dir / "name", "");
  EXPECT_EQ(*uniquePath(at("name")), at("name (2)"));
  // A dangling link is taken too: the name is not free.
  std::filesystem::create_symlink(dir / "nowhere", dir / "link.txt");
  EXPECT_EQ(*uniquePath(at("link.txt")), at("link (2).txt"));
}

TEST(BoundedPipe, CarriesEveryByteAndStopsEitherSide) {
  // Smaller than what is written, so the ring wraps and the writer waits.
  BoundedPipe pipe(1000);
  std::string sent;
  for (int i = 0; i < 1000; ++i) sent += std::to_string(i) + ",";
  std::thread writer([&] {
    for (size_t at = 0; at < sent.size(); at += 777) {
      ASSERT_TRUE(pipe.write(std::string_view(sent).substr(at, 777)));
    }
    pipe.closeWrite();
  });
  std::string got;
  uint8_t buf[100];
  for (;;) {
    auto n = pipe.read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  writer.join();
  EXPECT_EQ(got, sent);

  // The writer's error reaches the reader, which never takes what was left
  // of a broken stream for its end.
  BoundedPipe failing;
  std::thread sealing([&] {
    (void)failing.write("partial");
    failing.closeWrite(Error("could not read the file"));
  });
  Result<size_t> n;
  while ((n = failing.read(buf)) && *n > 0) {
  }
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "could not read the file");
  sealing.join();

  // A reader that stops releases a writer that waits for room.
  BoundedPipe stopped(4);
  std::thread blocked([&] { EXPECT_FALSE(stopped.write("never read")); });
  stopped.closeRead();
  blocked.join();
  EXPECT_FALSE(stopped.write("after"));
}

}  // namespace
}  // namespace mervanto
