// Streaming decompression: the three algorithms with data made by zlib and
// libbz2, any read sizes, damaged and cut-off input, and a bomb that must
// stream through without memory growing.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <random>
#include <string>

#include "openpgp/compress.h"
#include "openpgp/compression.h"
#include "openpgp/packet.h"

namespace mervanto::openpgp {
namespace {

// The sign of windowBits picks the framing: a negative value gives raw deflate without header or
// checksum, a positive one the zlib wrapper around the same kind of stream.
Bytes deflateWith(ByteView data, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialised stream, since the bound depends on its settings. With that
  // much room a single Z_FINISH call can complete the stream, which is why anything but
  // Z_STREAM_END counts as a failure below.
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

Bytes bzip2(ByteView data) {
  // The documented worst case of libbz2 is the input plus one percent plus 600 bytes, so
  // incompressible data fits as well.
  Bytes out(data.size() + data.size() / 100 + 600);
  char none = 0;  // libbz2 refuses a null input even when it is empty
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, which the
  // resize below uses.
  unsigned len = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                                     data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                     static_cast<unsigned>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

// Makes the reference input for the decompressor with the libraries themselves, not with the
// project's own compressor. Both deflate forms use a 32 KiB window, and uncompressed data leaves
// the switch and is returned as a copy.
Bytes compress(CompressionAlgo algo, ByteView data) {
  switch (algo) {
    case CompressionAlgo::zip: return deflateWith(data, -15);
    case CompressionAlgo::zlib: return deflateWith(data, 15);
    case CompressionAlgo::bzip2: return bzip2(data);
    case CompressionAlgo::uncompressed: break;
  }
  return toBytes(data);
}

// Text-like data that compresses, with random runs that do not.
Bytes sample(size_t size) {
  // The fixed seed makes the sample the same on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  Bytes out;
  out.reserve(size);
  // A turn adds 300 random bytes with a chance of one in four, otherwise a 44-byte sentence. On
  // average that is 75 random to 33 text bytes, so about 70 percent of a large sample does not
  // compress. Both inner loops also test the size, so the result has exactly the length asked for,
  // zero included.
  while (out.size() < size) {
    if (rng() % 4 == 0) {
      for (int i = 0; i < 300 && out.size() < size; ++i) out.push_back(uint8_t(rng()));
    } else {
      for (char c : std::string_view("the quick brown fox jumps over the lazy dog\n"))
        if (out.size() < size) out.push_back(uint8_t(c));
    }
  }
  return out;
}

// A read of zero bytes means the end, so step must be above zero: an empty buffer has no room for
// data. An error drops what was gathered before it.
Result<Bytes> readAll(ByteSource& in, size_t step) {
  Bytes out;
  Bytes buf(step);
  for (;;) {
    auto n = in.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    append(out, ByteView(buf).first(*n));
  }
}

Result<Bytes> decompressAll(uint8_t algo, ByteView compressed, size_t step = 65536) {
  // Declared before the decompressing source, which reads from it, and so destroyed after it. The
  // reading is finished before either goes out of scope.
  MemorySource in(compressed);
  auto source = decompressingSource(algo, in);
  if (!source) return fail(source.error());
  return readAll(**source, step);
}

const CompressionAlgo kAll[] = {CompressionAlgo::uncompressed, CompressionAlgo::zip,
                                CompressionAlgo::zlib, CompressionAlgo::bzip2};

TEST(Decompression, GivesBackTheDataForAnySizesAndReads) {
  for (CompressionAlgo algo : kAll) {
    // Covers nothing, a single byte, a little more than 64 KiB, and 3 MiB, so the data outgrows
    // small and medium buffers.
    for (size_t size : {size_t(0), size_t(1), size_t(70000), size_t(3) << 20}) {
      Bytes data = sample(size);
      Bytes packed = compress(algo, data);
      // One byte at a time only where it stays quick.
      for (size_t step : {size_t(1), size_t(4096), size_t(1) << 20}) {
        // Skips just the 3 MiB sample; 70000 bytes are still read one at a time.
        if (step == 1 && size > 100000) continue;
        auto got = decompressAll(uint8_t(algo), packed, step);
        ASSERT_TRUE(got) << int(algo) << " " << size << ": " << got.error().message();
        EXPECT_TRUE(*got == data) << "algorithm " << int(algo) << " size " << size << " step "
                                  << step;
      }
    }
  }
}

// What send wraps around a signed message: one compressed data packet, in
// partial chunks, that inflates back to the data however it was written.
TEST(Compression, PacketInflatesBackWhateverTheSizeAndPieces) {
  for (size_t size : {size_t(0), size_t(1), size_t(70000), size_t(3) << 20}) {
    for (size_t piece : {size_t(1), size_t(7777), size_t(1) << 20}) {
      if (piece == 1 && size > 100000) continue;
      SCOPED_TRACE(std::to_string(size) + " in pieces of " + std::to_string(piece));
      Bytes data = sample(size);
      BufferSink out;
      auto sink = compressTo(out);
      ASSERT_TRUE(sink);
      // With size 0 the loop does not run, so close alone has to produce a complete packet with an
      // empty stream inside. For 70000 bytes in pieces of 7777 there are nine full pieces and a
      // last one of 7 bytes.
      for (size_t at = 0; at < data.size(); at += piece) {
        ASSERT_TRUE((*sink)->write(ByteView(data).subspan(at, std::min(piece, data.size() - at))));
      }
      ASSERT_TRUE((*sink)->close());
      ASSERT_TRUE((*sink)->close()) << "a second close does nothing";

      PacketReader packets(out.bytes);
      auto packet = packets.next();
      ASSERT_TRUE(packet) << packet.error().message();
      // One call to next must have used up the whole output, so close added no second packet, not
      // even when called twice.
      EXPECT_TRUE(packets.atEnd());
      EXPECT_EQ(packet->tag, 8);
      ASSERT_FALSE(packet->body.empty());
      // The body of a compressed data packet starts with the algorithm number; the deflate stream
      // follows, which is why the next line skips one byte.
      EXPECT_EQ(packet->body[0], uint8_t(CompressionAlgo::zip));
      auto got = decompressAll(packet->body[0], ByteView(packet->body).subspan(1));
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == data);
      // About 70 percent of the sample is random, so 80 percent leaves some slack for framing and
      // chance. Small samples are left out because overhead weighs too much there.
      if (size > 100000) {
        EXPECT_LT(packet->body.size(), data.size() * 8 / 10) << "it compresses";
      }
    }
  }
}

TEST(Decompression, DamagedOrCutOffDataFails) {
  Bytes data = sample(200000);
  struct Case {
    CompressionAlgo algo;
    const char* cutMessage;
  };
  const Case cases[] = {
      {CompressionAlgo::zip, "ZIP compressed data ends early"},
      {CompressionAlgo::zlib, "ZLIB compressed data ends early"},
      {CompressionAlgo::bzip2, "BZip2 compressed data ends early"},
  };
  for (const auto& c : cases) {
    Bytes packed = compress(c.algo, data);
    // Half of the stream keeps a valid start but loses its end mark, so the decoder has to tell
    // running out of input from a proper end.
    Bytes cut(packed.begin(), packed.begin() + ptrdiff_t(packed.size() / 2));
    auto r = decompressAll(uint8_t(c.algo), cut);
    ASSERT_FALSE(r) << int(c.algo);
    EXPECT_EQ(r.error().message(), c.cutMessage);

    // No input at all is an error for these three formats, since even empty data compresses to
    // some bytes. That differs from the uncompressed case above, where nothing in gives nothing
    // out.
    EXPECT_FALSE(decompressAll(uint8_t(c.algo), {})) << int(c.algo);

    // Damage in many places: each must end in an error or in some output,
    // never in a crash or a loop. (A flipped bit can leave valid deflate.)
    for (size_t pos = 0; pos < packed.size(); pos += packed.size() / 37 + 1) {
      Bytes bad = packed;
      bad[pos] ^= 0x55;
      auto got = decompressAll(uint8_t(c.algo), bad);
      // Success is accepted here provided the output differs from the original; the same output
      // would mean that the damage had no effect.
      if (got) {
        EXPECT_NE(*got, data) << int(c.algo) << " damaged at " << pos;
      }
    }
  }
  // The zlib wrapper carries a checksum of the output, so damage to the
  // checksum itself is noticed.
  Bytes packed = compress(CompressionAlgo::zlib, data);
  // The last byte belongs to the checksum, so the deflate data decodes in full and just the final
  // comparison can fail.
  packed.back() ^= 1;
  auto r = decompressAll(uint8_t(CompressionAlgo::zlib), packed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "damaged ZLIB compressed data");
}

TEST(Decompression, UnknownAlgorithmIsRefused) {
  // The source is empty and nothing is read from it: the refusal has to come when the decompressor
  // is made, before the first read.
  MemorySource in(ByteView{});
  auto s = decompressingSource(4, in);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unknown compression algorithm 4");
}

// The value is the peak of the process, which does not fall when memory is freed. A difference of
// two calls therefore shows just growth beyond all earlier peaks. Linux counts it in KiB.
long maxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

TEST(Decompression, BombStreamsInFixedMemory) {
  // 128 MiB of zeros in well under a megabyte of deflate.
  constexpr size_t kOut = size_t(128) << 20;
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes zeros(1 << 20, 0);
  Bytes packed(1 << 20);
  size_t used = 0;
  // Feeds the same 1 MiB of zeros 128 times. The total must be a multiple of that buffer, or no
  // round would end exactly at kOut and the stream would not be finished.
  for (size_t done = 0; done < kOut; done += zeros.size()) {
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(zeros.size());
    int flush = done + zeros.size() == kOut ? Z_FINISH : Z_NO_FLUSH;
    do {
      // Keeps at least 64 KiB free before each call. Growing may move the buffer, so next_out is
      // worked out again from the offset instead of being carried over.
      if (packed.size() - used < 65536) packed.resize(packed.size() * 2);
      z.next_out = packed.data() + used;
      z.avail_out = static_cast<uInt>(packed.size() - used);
      deflate(&z, flush);
      // avail_out was set to reach the end of the buffer, so what is left of it, taken from the
      // size, gives the total written so far.
      used = packed.size() - z.avail_out;
    } while (z.avail_in > 0 || (flush == Z_FINISH && z.avail_out == 0));
  }
  deflateEnd(&z);
  packed.resize(used);
  ASSERT_LT(packed.size(), size_t(1) << 20);

  // Taken after the packed data is built, so the buffers used for that are already in the peak and
  // are not charged to the decompressor.
  long before = maxRssKiB();
  MemorySource in(packed);
  auto source = decompressingSource(uint8_t(CompressionAlgo::zip), in);
  ASSERT_TRUE(source);
  Bytes buf(256 * 1024);
  size_t total = 0;
  for (;;) {
    auto n = (*source)->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    // The output is counted and then overwritten by the next read; keeping it would itself add 128
    // MiB to the memory measured below.
    total += *n;
  }
  EXPECT_EQ(total, kOut);
  // The limit is 32 MiB, a quarter of the output, which leaves room for the read buffer and the
  // decoder's window but not for holding the result.
  EXPECT_LT(maxRssKiB() - before, 32 * 1024) << "memory grew with the output";
}

}  // namespace
}  // namespace mervanto::openpgp
