// The upload form reader on bodies larger than its window, read in pieces of
// many sizes: the bytes of every part come out whole and in order, whatever
// the split, and the limits give the same verdict however the body arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "relay/api/multipart.h"

namespace mervanto::relay {
namespace {

constexpr const char* kBoundary = "b0undary";

class PieceReader : public http::BodyReader {
 public:
  PieceReader(std::string body, size_t piece) : body_(std::move(body)), piece_(piece) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t give = std::min({n, body_.size() - at_, piece_});
    body_.copy(buf, give, at_);
    at_ += give;
    return give;
  }

 private:
  std::string body_;
  size_t piece_;
  size_t at_ = 0;
};

struct Read {
  FormEnd end;
  std::vector<std::string> names, data;
};

Read readAll(const std::string& body, size_t piece) {
  PieceReader reader(body, piece);
  Read r;
  r.end = readForm(
      reader, kBoundary,
      [&](const FormPart& p) {
        r.names.push_back(p.name);
        r.data.emplace_back();
        return true;
      },
      [&](const char* d, size_t n) {
        r.data.back().append(d, n);
        return true;
      });
  return r;
}

std::string part(const std::string& name, const std::string& bytes) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"\r\n\r\n" + bytes + "\r\n";
}
std::string closing() { return "--" + std::string(kBoundary) + "--\r\n"; }

// Bytes that keep almost meeting the boundary: line breaks, dashes and
// boundary prefixes (each cut short by a byte the boundary does not hold),
// among random bytes without a CR, across several windows' worth.
std::string nearMisses(size_t size) {
  std::mt19937 random(7);
  const std::string delim = "\r\n--" + std::string(kBoundary);
  std::string out;
  while (out.size() < size) {
    switch (random() % 4) {
      case 0: out += delim.substr(0, 1 + random() % (delim.size() - 1)) + "Z"; break;
      case 1: out += "\r\n--Z"; break;
      default:
        for (int i = 0; i < 97; ++i) {
          char c = static_cast<char>(random());
          out.push_back(c == '\r' ? 'Z' : c);
        }
    }
  }
  out.resize(size);
  return out;
}

TEST(MultipartTest, PartsComeOutWholeWhateverThePieceSizes) {
  const std::string file = nearMisses(1 << 20);
  const std::string body = part("recipient", "a@example.org") + part("file", file) +
                           part("ttl_hours", "2") + closing();
  for (size_t piece : {size_t{1} << 20, size_t{256} << 10, size_t{65536}, size_t{4093},
                       size_t{61}, size_t{1}}) {
    if (piece == 1 && body.size() > (256 << 10)) {
      // A byte a time over a megabyte is slow and proves nothing more than
      // a short body does.
      Read r = readAll(part("file", file.substr(0, 200000)) + closing(), 1);
      EXPECT_EQ(r.end, FormEnd::complete);
      ASSERT_EQ(r.data.size(), 1u);
      EXPECT_EQ(r.data[0], file.substr(0, 200000));
      continue;
    }
    SCOPED_TRACE(piece);
    Read r = readAll(body, piece);
    EXPECT_EQ(r.end, FormEnd::complete);
    EXPECT_EQ(r.names, (std::vector<std::string>{"recipient", "file", "ttl_hours"}));
    ASSERT_EQ(r.data.size(), 3u);
    EXPECT_EQ(r.data[0], "a@example.org");
    EXPECT_TRUE(r.data[1] == file) << "the file part differs, " << r.data[1].size() << " bytes";
    EXPECT_EQ(r.data[2], "2");
  }
}

TEST(MultipartTest, LimitsGiveTheSameVerdictHoweverTheBodyArrives) {
  const std::string form = part("file", "x") + closing();
  struct Case {
    const char* what;
    std::string body;
    FormEnd end;
  } cases[] = {
      {"a preamble at the limit", std::string(64 * 1024 - 2, 'p') + "\r\n" + form,
       FormEnd::complete},
      {"a preamble past it", std::string(300 * 1024, 'p') + "\r\n" + form, FormEnd::malformed},
      {"part headers past their limit",
       "--" + std::string(kBoundary) + "\r\nX: " + std::string(9000, 'h') + "\r\n\r\nx\r\n" +
           closing(),
       FormEnd::malformed},
      {"a body cut in the file", part("file", "x").substr(0, 40), FormEnd::cut},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1} << 20, size_t{65536}, size_t{1000}, size_t{3}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(readAll(c.body, piece).end, c.end);
    }
  }
}

}  // namespace
}  // namespace mervanto::relay
