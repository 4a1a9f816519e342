// Packet framing in both header formats with every length encoding, partial
// bodies, the streaming reader, and the bounds-checked body reader.
#include "openpgp/packet.h"

#include <gtest/gtest.h>

namespace mervanto::openpgp {
namespace {

// Writes packets and reads them back in two ways: with PacketReader over the whole buffer, and
// with the streaming header and body readers fed a few bytes at a time. Two helpers turn either
// path into a list of packets, so a test can hold both against the same expected body. Damaged
// framing has to fail on both paths. The last tests go one level down, to the reader of fields
// inside a body and the writer of OpenPGP numbers.
Bytes pattern(size_t n) {
  Bytes b(n);
  // The values run 7, 138, 13 and so on. As 131 is odd they repeat only after 256 bytes, so a
  // lost, doubled or shifted byte changes the comparison.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + 7);
  return b;
}

// A source that hands out at most `step` bytes a read, as a pipe may.
class TrickleSource final : public ByteSource {
 public:
  // Keeps a view and not a copy, so the data must outlive the source.
  TrickleSource(ByteView data, size_t step) : data_(data), step_(step) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    // The smallest of the three limits wins. With 5 bytes left and a step of 3, a large buffer
    // gets 3, then 2, then 0, and 0 means the end of input; a step of 0 would therefore look like
    // an empty source.
    size_t n = std::min({buf.size(), step_, data_.size()});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  ByteView data_;
  size_t step_;
};

// Every packet of data read with the streaming reader, bodies joined.
Result<std::vector<Packet>> streamAll(ByteView data, size_t step) {
  TrickleSource in(data, step);
  std::vector<Packet> out;
  for (;;) {
    // There are three outcomes: an error, an empty value when the input ends between two packets,
    // or a header.
    auto h = readPacketHeader(in);
    if (!h) return fail(h.error());
    if (!*h) return out;
    // The body is read from the same source as the headers. It must be drained until read returns
    // 0, or the next header would be taken from the middle of this body.
    PacketBodySource body(in, **h);
    Packet p{(*h)->tag, (*h)->newFormat, {}};
    uint8_t buf[1000];
    for (;;) {
      auto n = body.read(buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      append(p.body, ByteView(buf, *n));
    }
    out.push_back(std::move(p));
  }
}

std::vector<Packet> readAll(ByteView data) {
  PacketReader r(data);
  std::vector<Packet> out;
  while (!r.atEnd()) {
    auto p = r.next();
    // An ASSERT cannot be used in a helper that returns a value, so a failure is recorded here and
    // the loop left by hand. The caller then sees a shorter list.
    EXPECT_TRUE(p) << p.error().message();
    if (!p) break;
    out.push_back(std::move(*p));
  }
  return out;
}

TEST(Packets, EveryLengthEncodingRoundTrips) {
  struct Case {
    HeaderFormat format;
    int lengthBytes;
    size_t size;
  };
  // Sizes sit on the limits of each form: 191 and 192, 8383 and 8384 in the new format, 255 and
  // 256, 65535 and 65536 in the old. A length form wider than needed, such as 5 bytes for size 3,
  // must be read as well.
  const Case cases[] = {
      {HeaderFormat::newFormat, 1, 0},     {HeaderFormat::newFormat, 1, 191},
      {HeaderFormat::newFormat, 2, 192},   {HeaderFormat::newFormat, 2, 8383},
      {HeaderFormat::newFormat, 5, 8384},  {HeaderFormat::newFormat, 5, 3},
      {HeaderFormat::newFormat, 5, 70000}, {HeaderFormat::oldFormat, 1, 0},
      {HeaderFormat::oldFormat, 1, 255},   {HeaderFormat::oldFormat, 2, 256},
      {HeaderFormat::oldFormat, 2, 65535}, {HeaderFormat::oldFormat, 4, 65536},
      {HeaderFormat::oldFormat, 4, 1},     {HeaderFormat::oldFormat, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.format == HeaderFormat::oldFormat ? "old " : "new ")
                                    << c.lengthBytes << " bytes, size " << c.size);
    Bytes body = pattern(c.size);
    Bytes data;
    ASSERT_TRUE(appendPacketWithLengthBytes(data, 11, body, c.format, c.lengthBytes));
    // The marker shows that the reader stops exactly at the end of the first body. With 0 length
    // bytes the body runs to the end of the data, so a marker would be swallowed by it.
    if (c.lengthBytes != 0) appendPacket(data, PacketTag::marker, asBytes("PGP"));
    for (const auto& packets : {readAll(data), *streamAll(data, 7)}) {
      ASSERT_GE(packets.size(), 1u);
      EXPECT_EQ(packets[0].tag, 11);
      EXPECT_EQ(packets[0].newFormat, c.format == HeaderFormat::newFormat);
      EXPECT_EQ(packets[0].body, body);
      if (c.lengthBytes != 0) {
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(packets[1].tag, uint8_t(PacketTag::marker));
      }
    }
  }
}

// Besides lengths that are too large, this covers 191 in the two-byte new form, which starts at
// 192, tag 17 in the old format, whose tag field has 4 bits, and a length size of 3, which does
// not exist.
TEST(Packets, WriterRefusesLengthsThatDoNotFit) {
  Bytes out;
  EXPECT_FALSE(appendPacketWithLengthBytes(out, 11, pattern(192), HeaderFormat::newFormat, 1));
  EXPECT_FALSE(appendPacketWithLengthBytes(out, 11, pattern(191), HeaderFormat::newFormat, 2));
  EXPECT_FALSE(appendPacketWithLengthBytes(out, 11, pattern(256), HeaderFormat::oldFormat, 1));
  EXPECT_FALSE(appendPacketWithLengthBytes(out, 17, pattern(1), HeaderFormat::oldFormat, 1));
  EXPECT_FALSE(appendPacketWithLengthBytes(out, 11, pattern(1), HeaderFormat::oldFormat, 3));
  // A refused call must add nothing, not even a header byte, so the caller's buffer stays usable.
  EXPECT_TRUE(out.empty());
}

TEST(Packets, PartialBodies) {
  for (size_t chunk : {size_t(1), size_t(512), size_t(4096)}) {
    // For chunk 512 the sizes are 0, 511, 512, 513 and 2563, which covers an empty body, an exact
    // fit and a remainder after several chunks.
    for (size_t size : {size_t(0), chunk - 1, chunk, chunk + 1, 5 * chunk + 3}) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk << ", size " << size);
      Bytes body = pattern(size);
      Bytes data;
      ASSERT_TRUE(appendPartialPacket(data, uint8_t(PacketTag::literalData), body, chunk));
      auto read = readAll(data);
      ASSERT_EQ(read.size(), 1u);
      EXPECT_EQ(read[0].body, body);
      auto streamed = streamAll(data, 3);
      ASSERT_TRUE(streamed);
      ASSERT_EQ(streamed->size(), 1u);
      EXPECT_EQ((*streamed)[0].body, body);
    }
  }
  // Packets outside the data packets may not be partial.
  Bytes sig;
  // The writer accepts the signature tag, so the refusal tested here comes from the reader.
  ASSERT_TRUE(appendPartialPacket(sig, uint8_t(PacketTag::signature), pattern(2000), 512));
  PacketReader r(sig);
  auto p = r.next();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "OpenPGP packet of type 2 may not have a partial length");
  // A reader that has failed reports the end, so a loop on atEnd stops instead of trying the same
  // bytes again.
  EXPECT_TRUE(r.atEnd());
}

class CollectSink final : public ByteSink {
 public:
  Result<> write(ByteView data) override {
    append(bytes, data);
    ++writes;
    return {};
  }
  Bytes bytes;
  int writes = 0;
};

TEST(Packets, PartialBodyWriterStreams) {
  for (size_t size : {size_t(0), size_t(1), size_t(511), size_t(512), size_t(513), size_t(70000)}) {
    for (size_t piece : {size_t(1), size_t(100), size_t(512), size_t(100000)}) {
      SCOPED_TRACE(testing::Message() << "size " << size << ", pieces of " << piece);
      Bytes body = pattern(size);
      CollectSink sink;
      PartialBodyWriter w(sink, uint8_t(PacketTag::literalData), 9);
      // For size 0 the loop makes no write at all, and finish alone has to produce a complete
      // packet with an empty body.
      for (size_t at = 0; at < size; at += piece)
        ASSERT_TRUE(w.write(ByteView(body).subspan(at, std::min(piece, size - at))));
      ASSERT_TRUE(w.finish());
      // The write after finish is refused even when it carries no bytes, and the single packet
      // read back below shows that it left nothing in the sink.
      EXPECT_FALSE(w.write(body));
      auto read = readAll(sink.bytes);
      ASSERT_EQ(read.size(), 1u);
      EXPECT_EQ(read[0].tag, uint8_t(PacketTag::literalData));
      EXPECT_EQ(read[0].body, body);
    }
  }
}

TEST(Packets, MalformedFraming) {
  // Two kinds of cut are told apart. If length bytes are missing, the header is cut off; if the
  // length is complete but promises more than is there, as 5 with two bytes following, the packet
  // is.
  const std::pair<Bytes, std::string> cases[] = {
      {{0x3F, 0x00}, "invalid OpenPGP packet header (0x3f)"},
      {{0xC0, 0x00}, "invalid OpenPGP packet tag 0"},
      {{0xCB}, "OpenPGP packet header is cut off"},
      {{0xCB, 0xC5}, "OpenPGP packet header is cut off"},
      {{0xCB, 0xFF, 0, 0}, "OpenPGP packet header is cut off"},
      {{0xCB, 0x05, 1, 2}, "OpenPGP packet of type 11 is cut off"},
      {{0xCB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1}, "OpenPGP packet of type 11 is cut off"},
      {{0xAD, 0x00, 0x10, 1}, "OpenPGP packet of type 11 is cut off"},
      {{0xCB, 0xE1, 1, 2}, "OpenPGP packet header is cut off"},  // partial chunk, then nothing
  };
  for (const auto& [data, want] : cases) {
    PacketReader r(data);
    auto p = r.next();
    ASSERT_FALSE(p) << want;
    EXPECT_EQ(p.error().message(), want);
    EXPECT_TRUE(r.atEnd());
    // The streaming reader fails too, never giving a short body as whole.
    EXPECT_FALSE(streamAll(data, 1)) << want;
  }
}

TEST(BodyReader, EveryGetCanFailWithoutConsuming) {
  const Bytes body{0x00, 0x09, 0x01, 0xFF, 0x42};
  BodyReader r(body);
  // The bit count 9 is rounded up to 2 bytes, which leaves one byte. The four reads that follow
  // each need more than that and must leave it in place for u8.
  auto m = r.mpi();  // 9 bits: two bytes
  ASSERT_TRUE(m);
  EXPECT_EQ(toBytes(*m), (Bytes{0x01, 0xFF}));
  EXPECT_FALSE(r.u16());
  EXPECT_FALSE(r.u32());
  EXPECT_FALSE(r.bytes(2));
  EXPECT_FALSE(r.mpi());
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(*r.u8(), 0x42);
  EXPECT_FALSE(r.u8());
  EXPECT_TRUE(r.empty());

  const Bytes cut{0x01, 0x00, 0xAA};  // claims 256 bits
  BodyReader c(cut);
  EXPECT_EQ(c.mpi().error().message(), "OpenPGP number is cut off");
  // 256 bits would need 32 bytes and only one is there. The offset is back at 0, so the two length
  // bytes already looked at are not consumed either.
  EXPECT_EQ(c.offset(), 0u);
}

TEST(Mpi, WriterStripsLeadingZerosAndCountsBits) {
  Bytes out;
  appendMpi(out, Bytes{0x00, 0x00, 0x01, 0x00});
  appendMpi(out, Bytes{});
  appendMpi(out, Bytes{0x80});
  // 00 00 01 00 becomes 01 00 with 9 bits, one for the 01 and eight for the byte after it. The
  // empty number is a bare count of 0, and 80 counts 8 bits.
  EXPECT_EQ(out, (Bytes{0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x08, 0x80}));
}

}  // namespace
}  // namespace mervanto::openpgp
