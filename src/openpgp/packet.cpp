/*
 * Reads and writes OpenPGP packet framing, both over bytes in memory and over streams. One header
 * parser serves both sides: it takes its bytes through a callback, so buffer and stream input meet
 * the same checks. In memory a packet's chunks are joined into one body; from a stream the header
 * is read first and the body is then pulled through a source that crosses chunk borders unseen. A
 * body must be drained before the next header is read from the same stream. The writing half
 * mirrors this, with whole packets appended to a buffer or chunks sent out as data comes.
 */
#include "openpgp/packet.h"

#include <algorithm>

namespace mervanto::openpgp {

namespace {

constexpr uint64_t kMaxLength32 = 0xFFFFFFFFull;

// Reads one header with a byte getter shared by the buffer and stream forms.
// next(b) gives the next byte or an error; atStart tells whether the getter
// has not yet given any byte (for the clean-end case of streams).
template <class Next>
Result<PacketHeader> parseHeader(uint8_t ctb, Next&& next) {
  if (!(ctb & 0x80)) return fail("invalid OpenPGP packet header (0x{:02x})", ctb);
  PacketHeader h;
  auto nextByte = [&]() -> Result<uint64_t> {
    auto b = next();
    if (!b) return fail(b.error());
    return uint64_t(*b);
  };
  // Big-endian. The callers below ask for four bytes at most, so the value stays within 32 bits.
  auto readBE = [&](int n) -> Result<uint64_t> {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      auto b = nextByte();
      if (!b) return fail(b.error());
      v = (v << 8) | *b;
    }
    return v;
  };
  if (ctb & 0x40) {
    h.newFormat = true;
    h.tag = ctb & 0x3F;
    auto b = nextByte();
    if (!b) return fail(b.error());
    uint64_t o1 = *b;
    if (o1 < 192) {
      h.length = o1;
    } else if (o1 < 224) {
      auto o2 = nextByte();
      if (!o2) return fail(o2.error());
      // Two-byte lengths carry on where one byte stops: 192, 0 gives 192, and 223, 255 gives (31
      // << 8) + 255 + 192 = 8383.
      h.length = ((o1 - 192) << 8) + *o2 + 192;
    } else if (o1 < 255) {
      h.kind = LengthKind::partial;
      // The low five bits are a power of two: 0xE9 gives 1 << 9 = 512 bytes. This is the length of
      // one chunk only, and another length follows it.
      h.length = uint64_t(1) << (o1 & 0x1F);
    } else {
      auto v = readBE(4);
      if (!v) return fail(v.error());
      h.length = *v;
    }
  } else {
    h.newFormat = false;
    h.tag = (ctb >> 2) & 0x0F;
    int lengthType = ctb & 3;
    if (lengthType == 3) {
      h.kind = LengthKind::indeterminate;
    } else {
      // Length types 0, 1 and 2 mean 1, 2 and 4 bytes. For 0x99 the tag is 6 and the type 1, so
      // two length bytes follow.
      auto v = readBE(1 << lengthType);
      if (!v) return fail(v.error());
      h.length = *v;
    }
  }
  if (h.tag == 0) return fail("invalid OpenPGP packet tag 0");
  if (h.kind == LengthKind::partial && !allowsPartialLength(h.tag))
    return fail("OpenPGP packet of type {} may not have a partial length", h.tag);
  return h;
}

// The length of a chunk after a partial one: a new-format length again.
template <class Next>
Result<PacketHeader> parseChunkLength(uint8_t tag, Next&& next) {
  // A new-format header byte with the same tag, so parseHeader reads only the
  // length that follows.
  return parseHeader(uint8_t(0xC0 | tag), next);
}

}  // namespace

// Only packets that carry bulk data may come in chunks. parseHeader asks this for each partial
// length, so a key or signature packet sent that way fails before its body is read.
bool allowsPartialLength(uint8_t tag) {
  switch (static_cast<PacketTag>(tag)) {
    case PacketTag::compressedData:
    case PacketTag::symmetricallyEncryptedData:
    case PacketTag::literalData:
    case PacketTag::symEncryptedIntegrityProtectedData:
    case PacketTag::aeadEncryptedData:
      return true;
    default:
      return false;
  }
}

// Works on a local position and stores it in pos_ only once the packet is complete. The body is a
// copy, because chunks that lie apart in the input have to be joined.
Result<Packet> PacketReader::next() {
  size_t pos = pos_;
  auto byteAt = [&]() -> Result<uint8_t> {
    if (pos >= data_.size()) return fail("OpenPGP packet header is cut off");
    return data_[pos++];
  };
  // After broken framing there is no telling where the next packet starts, so the reader moves to
  // its end and a loop on atEnd() stops.
  auto failAll = [&](Error e) {
    pos_ = data_.size();
    return fail(std::move(e));
  };
  if (atEnd()) return fail("no more OpenPGP packets");
  uint8_t ctb = data_[pos++];
  auto h = parseHeader(ctb, byteAt);
  if (!h) return failAll(h.error());
  Packet p{h->tag, h->newFormat, {}};
  if (h->kind == LengthKind::indeterminate) {
    append(p.body, data_.subspan(pos));
    pos_ = data_.size();
    return p;
  }
  for (;;) {
    // Comparing with the bytes left, instead of adding the length to pos, cannot overflow, and it
    // shows that the cast to size_t below loses nothing.
    if (h->length > data_.size() - pos)
      return failAll(errorf("OpenPGP packet of type {} is cut off", p.tag));
    append(p.body, data_.subspan(pos, size_t(h->length)));
    pos += size_t(h->length);
    if (h->kind != LengthKind::partial) break;
    h = parseChunkLength(p.tag, byteAt);
    if (!h) return failAll(h.error());
  }
  pos_ = pos;
  return p;
}

// An empty optional means the stream ended cleanly between packets. Once the first byte has been
// read, an end of stream is an error, since readFull does not accept a short read.
Result<std::optional<PacketHeader>> readPacketHeader(ByteSource& in) {
  uint8_t b = 0;
  auto n = in.read(std::span<uint8_t>(&b, 1));
  if (!n) return fail(n.error());
  if (*n == 0) return std::optional<PacketHeader>{};
  auto next = [&]() -> Result<uint8_t> {
    uint8_t c = 0;
    if (auto r = readFull(in, std::span<uint8_t>(&c, 1)); !r) return fail(r.error());
    return c;
  };
  auto h = parseHeader(b, next);
  if (!h) return fail(h.error());
  return std::optional<PacketHeader>(*h);
}

// The header must already have been read from the same stream, which now stands at the first body
// byte. left_ counts what remains of the current chunk, and last_ tells whether another length
// follows it.
PacketBodySource::PacketBodySource(ByteSource& in, const PacketHeader& header)
    : in_(in),
      tag_(header.tag),
      kind_(header.kind),
      left_(header.length),
      last_(header.kind != LengthKind::partial) {}

Result<size_t> PacketBodySource::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t(0);
  if (kind_ == LengthKind::indeterminate) return in_.read(buf);
  // A loop, since the chunk length just read may be a final one of zero; the next round then
  // reports the end.
  while (left_ == 0) {
    if (last_) return size_t(0);
    auto next = [&]() -> Result<uint8_t> {
      uint8_t c = 0;
      if (auto r = readFull(in_, std::span<uint8_t>(&c, 1)); !r) return fail(r.error());
      return c;
    };
    auto h = parseChunkLength(tag_, next);
    if (!h) return fail(h.error());
    left_ = h->length;
    last_ = h->kind != LengthKind::partial;
  }
  // Never asks for more than the current chunk holds, so the bytes of the next length or packet
  // stay in the stream.
  size_t want = size_t(std::min<uint64_t>(left_, buf.size()));
  auto n = in_.read(buf.first(want));
  if (!n) return fail(n.error());
  // Bytes of this chunk are still due, so an end of stream here is a truncated packet and must not
  // pass for the end of the body.
  if (*n == 0) return fail("OpenPGP packet of type {} is cut off", tag_);
  left_ -= *n;
  return *n;
}

// Goes through read(), so a truncated body fails here too. With an indeterminate length this
// consumes the stream to its end.
Result<> PacketBodySource::skipRest() {
  uint8_t buf[8192];
  for (;;) {
    auto n = read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
  }
}

Result<uint8_t> BodyReader::u8() {
  if (remaining() < 1) return fail("OpenPGP packet body is too short");
  return body_[pos_++];
}

Result<uint16_t> BodyReader::u16() {
  if (remaining() < 2) return fail("OpenPGP packet body is too short");
  uint16_t v = uint16_t(body_[pos_] << 8 | body_[pos_ + 1]);
  pos_ += 2;
  return v;
}

Result<uint32_t> BodyReader::u32() {
  if (remaining() < 4) return fail("OpenPGP packet body is too short");
  uint32_t v = uint32_t(body_[pos_]) << 24 | uint32_t(body_[pos_ + 1]) << 16 |
               uint32_t(body_[pos_ + 2]) << 8 | body_[pos_ + 3];
  pos_ += 4;
  return v;
}

// The view points into the body and copies nothing, so it is valid only as long as the bytes
// behind the body are.
Result<ByteView> BodyReader::bytes(size_t n) {
  if (remaining() < n) return fail("OpenPGP packet body is too short");
  ByteView v = body_.subspan(pos_, n);
  pos_ += n;
  return v;
}

// The prefix counts bits, rounded up to bytes: 9 bits take (9 + 7) / 8 = 2 bytes. On failure the
// position is back before the prefix.
Result<ByteView> BodyReader::mpi() {
  size_t start = pos_;
  auto bits = u16();
  if (!bits) return fail(bits.error());
  auto v = bytes((size_t(*bits) + 7) / 8);
  if (!v) {
    pos_ = start;
    return fail("OpenPGP number is cut off");
  }
  return *v;
}

ByteView BodyReader::rest() {
  ByteView v = body_.subspan(pos_);
  pos_ = body_.size();
  return v;
}

// The inverse of the length parsing above. For 1000, v is 808, written as 195, 40, which reads
// back as (3 << 8) + 40 + 192.
void appendNewLength(Bytes& out, uint64_t length) {
  if (length < 192) {
    out.push_back(uint8_t(length));
  } else if (length < 8384) {
    uint64_t v = length - 192;
    out.push_back(uint8_t((v >> 8) + 192));
    out.push_back(uint8_t(v));
  } else {
    out.push_back(0xFF);
    appendU32(out, uint32_t(length));
  }
}

void appendPacketHeader(Bytes& out, uint8_t tag, uint64_t length) {
  out.push_back(uint8_t(0xC0 | (tag & 0x3F)));
  appendNewLength(out, length);
}

void appendPacket(Bytes& out, uint8_t tag, ByteView body, HeaderFormat format) {
  // Old headers have four bits for the tag, so tags from 16 up get a new-format header even when
  // the old one was asked for.
  if (format == HeaderFormat::oldFormat && tag < 16) {
    int bytes = body.size() < 256 ? 1 : body.size() < 65536 ? 2 : 4;
    (void)appendPacketWithLengthBytes(out, tag, body, format, bytes);
    return;
  }
  appendPacketHeader(out, tag, body.size());
  append(out, body);
}

// Lets the caller choose the width of the length field. A lengthBytes of 0 in the old format
// writes an indeterminate length, so the packet must then be the last in its stream. On failure
// the output is left as it was.
Result<> appendPacketWithLengthBytes(Bytes& out, uint8_t tag, ByteView body, HeaderFormat format,
                                     int lengthBytes) {
  uint64_t len = body.size();
  if (format == HeaderFormat::oldFormat) {
    if (tag >= 16) return fail("packet type {} needs the new header format", tag);
    int lengthType;
    switch (lengthBytes) {
      case 1: lengthType = 0; break;
      case 2: lengthType = 1; break;
      case 4: lengthType = 2; break;
      case 0: lengthType = 3; break;
      default: return fail("old-format lengths have 1, 2 or 4 bytes");
    }
    if ((lengthBytes == 1 && len > 0xFF) || (lengthBytes == 2 && len > 0xFFFF) || len > kMaxLength32)
      return fail("packet length {} does not fit", len);
    out.push_back(uint8_t(0x80 | tag << 2 | lengthType));
    for (int i = lengthBytes - 1; i >= 0; --i) out.push_back(uint8_t(len >> (8 * i)));
  } else {
    out.push_back(uint8_t(0xC0 | (tag & 0x3F)));
    if (lengthBytes == 1 && len < 192) {
      out.push_back(uint8_t(len));
    } else if (lengthBytes == 2 && len >= 192 && len < 8384) {
      appendNewLength(out, len);
    } else if (lengthBytes == 5 && len <= kMaxLength32) {
      out.push_back(0xFF);
      appendU32(out, uint32_t(len));
    } else {
      // Takes back the tag byte pushed above.
      out.pop_back();
      return fail("packet length {} does not fit in {} length bytes", len, lengthBytes);
    }
  }
  append(out, body);
  return {};
}

Result<> appendPartialPacket(Bytes& out, uint8_t tag, ByteView body, size_t chunk) {
  int bits = 0;
  while (bits <= 30 && (size_t(1) << bits) != chunk) ++bits;
  if (bits > 30) return fail("partial chunk size {} is not a power of two up to 2^30", chunk);
  out.push_back(uint8_t(0xC0 | (tag & 0x3F)));
  // Strictly greater, so a body that is an exact multiple of the chunk ends with a full chunk
  // under an ordinary length, as the last length may not be partial. With a chunk of 1024, 2500
  // bytes become 1024, 1024 and 452.
  while (body.size() > chunk) {
    out.push_back(uint8_t(0xE0 | bits));
    append(out, body.first(chunk));
    body = body.subspan(chunk);
  }
  appendNewLength(out, body.size());
  append(out, body);
  return {};
}

// Leading zero bytes are dropped and the bit count starts at the highest set bit: 01 FF gives 8 +
// 1 = 9 bits. Zero becomes a count of 0 with no bytes after it.
void appendMpi(Bytes& out, ByteView magnitude) {
  while (!magnitude.empty() && magnitude.front() == 0) magnitude = magnitude.subspan(1);
  uint32_t bits = 0;
  if (!magnitude.empty()) {
    bits = uint32_t(magnitude.size() - 1) * 8;
    for (uint8_t top = magnitude.front(); top; top >>= 1) ++bits;
  }
  appendU16(out, bits);
  append(out, magnitude);
}

// The chunk size is held between 512 bytes and 2^30. OpenPGP wants at least 512 in a first partial
// chunk, and 30 is the largest exponent a partial length can hold.
PartialBodyWriter::PartialBodyWriter(ByteSink& out, uint8_t tag, int chunkBits)
    : out_(out), chunk_(size_t(1) << std::clamp(chunkBits, 9, 30)),
      chunkBits_(std::clamp(chunkBits, 9, 30)) {
  pending_.reserve(chunk_);
  pending_.push_back(uint8_t(0xC0 | (tag & 0x3F)));
}

// Called only with a full chunk pending, so nothing is left in pending_ afterwards.
Result<> PartialBodyWriter::flushChunk() {
  // pending_ holds the packet's tag byte before the first chunk.
  size_t offset = headerDone_ ? 0 : 1;
  Bytes head(pending_.begin(), pending_.begin() + ptrdiff_t(offset));
  head.push_back(uint8_t(0xE0 | chunkBits_));
  if (auto r = out_.write(head); !r) return r;
  if (auto r = out_.write(ByteView(pending_).subspan(offset, chunk_)); !r) return r;
  pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(offset + chunk_));
  headerDone_ = true;
  return {};
}

Result<> PartialBodyWriter::write(ByteView data) {
  if (finished_) return fail("write after the end of an OpenPGP packet");
  while (!data.empty()) {
    size_t offset = headerDone_ ? 0 : 1;
    // The tag byte does not count towards the chunk, hence the offset.
    size_t room = chunk_ + offset - pending_.size();
    size_t take = std::min(room, data.size());
    append(pending_, data.first(take));
    data = data.subspan(take);
    // Keep a full chunk back until more data shows it is not the last one.
    if (!data.empty() && pending_.size() == chunk_ + offset) {
      if (auto r = flushChunk(); !r) return r;
    }
  }
  return {};
}

// Must be called even when nothing was written, as it sends the final length that ends the packet.
// A short message that never filled a chunk goes out here as an ordinary packet with a single
// length.
Result<> PartialBodyWriter::finish() {
  if (finished_) return {};
  // Set before the writes, so a second call sends nothing again.
  finished_ = true;
  size_t offset = headerDone_ ? 0 : 1;
  Bytes head(pending_.begin(), pending_.begin() + ptrdiff_t(offset));
  appendNewLength(head, pending_.size() - offset);
  if (auto r = out_.write(head); !r) return r;
  return out_.write(ByteView(pending_).subspan(offset));
}

}  // namespace mervanto::openpgp
