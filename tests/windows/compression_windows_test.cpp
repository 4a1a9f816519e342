// Decompression in the Windows build: ZIP and ZLIB through zlib's inflate,
// with the same messages for cut-off and damaged data as the Linux build,
// and BZip2, which has no library there, refused by name.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "openpgp/compression.h"

namespace mervanto::openpgp {
namespace {

// zlib reads the container from the sign of windowBits: -15 gives bare deflate data, as ZIP needs,
// and 15 adds the zlib header and checksum.
Bytes deflateWith(ByteView data, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size for these settings, so a single deflate call with
  // Z_FINISH can complete the stream; total_out then trims the buffer.
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Mixes compressible text and random bytes in runs of up to 300, about one run in four being
// noise. The fixed seed gives the same data on every run. The text has 20 characters, so i % 20
// never reaches its terminating zero.
Bytes sample(size_t size) {
  std::mt19937 rng(7);
  Bytes out;
  while (out.size() < size) {
    bool noise = rng() % 4 == 0;
    for (int i = 0; i < 300 && out.size() < size; ++i)
      out.push_back(noise ? uint8_t(rng()) : uint8_t("the quick brown fox\n"[i % 20]));
  }
  return out;
}

// Reads through a buffer of step bytes until a read gives 0, which marks the end. A small step
// makes the source stop and resume in the middle of its output: 300000 bytes at step 7 take at
// least 42858 reads.
Result<Bytes> decompressAll(CompressionAlgo algo, ByteView compressed, size_t step) {
  MemorySource in(compressed);
  auto source = decompressingSource(uint8_t(algo), in);
  if (!source) return fail(source.error());
  Bytes out, buf(step);
  for (;;) {
    auto n = (*source)->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    append(out, ByteView(buf).first(*n));
  }
}

TEST(WindowsDecompression, ZipAndZlibThroughZlib) {
  struct Case {
    CompressionAlgo algo;
    int windowBits;
    const char* name;
  };
  for (const Case& c :
       {Case{CompressionAlgo::zip, -15, "ZIP"}, Case{CompressionAlgo::zlib, 15, "ZLIB"}}) {
    SCOPED_TRACE(c.name);
    for (size_t size : {size_t(0), size_t(1), size_t(300000)}) {
      Bytes data = sample(size);
      Bytes packed = deflateWith(data, c.windowBits);
      for (size_t step : {size_t(7), size_t(65536)}) {
        auto got = decompressAll(c.algo, packed, step);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(*got == data) << "size " << size << " step " << step;
      }
      if (size == 0) continue;
      // Half of the packed bytes leaves out the end of the deflate stream, so the source has to
      // report the cut instead of ending normally.
      Bytes cut(packed.begin(), packed.begin() + ptrdiff_t(packed.size() / 2));
      auto r = decompressAll(c.algo, cut, 65536);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), std::string(c.name) + " compressed data ends early");
    }
  }
  // Window bits 15 are needed here, since bare deflate data carries no checksum. The deflate part
  // stays intact, so the error can come only from comparing the checksum.
  Bytes packed = deflateWith(sample(5000), 15);
  packed.back() ^= 1;  // the zlib wrapper's checksum of the output
  auto r = decompressAll(CompressionAlgo::zlib, packed, 65536);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "damaged ZLIB compressed data");
}

TEST(WindowsDecompression, BZip2IsRefusedByName) {
  // Four header bytes are enough, because the refusal is expected when the source is created,
  // before any read.
  const uint8_t bzip2Header[] = {'B', 'Z', 'h', '9'};
  MemorySource in(bzip2Header);
  auto source = decompressingSource(uint8_t(CompressionAlgo::bzip2), in);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message(), "BZip2 compressed data is not supported by this build");
}

}  // namespace
}  // namespace mervanto::openpgp
