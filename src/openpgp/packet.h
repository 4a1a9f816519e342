#pragma once
// OpenPGP packet framing (RFC 4880 / RFC 9580 section 4): headers in the old
// and new formats with every length encoding, partial body lengths for the
// data packets that allow them, a bounds-checked reader for packet bodies, and
// the matching writers.
#include <cstdint>
#include <optional>

#include "core/error.h"
#include "openpgp/bytes.h"
#include "openpgp/io.h"

namespace mervanto::openpgp {

enum class PacketTag : uint8_t {
  publicKeyEncryptedSessionKey = 1,
  signature = 2,
  symmetricKeyEncryptedSessionKey = 3,
  onePassSignature = 4,
  secretKey = 5,
  publicKey = 6,
  secretSubkey = 7,
  compressedData = 8,
  symmetricallyEncryptedData = 9,
  marker = 10,
  literalData = 11,
  trust = 12,
  userId = 13,
  publicSubkey = 14,
  userAttribute = 17,
  symEncryptedIntegrityProtectedData = 18,
  modificationDetectionCode = 19,
  aeadEncryptedData = 20,
  padding = 21,
};

// Only these packets may have partial body lengths.
bool allowsPartialLength(uint8_t tag);

// Inside a version 1 integrity-protected data packet, encrypted: a random
// prefix (an AES block, then its last two bytes again as a quick check of
// the key), the packets, and last the modification detection code packet,
// always this header (new format, tag 19, 20 bytes) and a SHA-1 of all
// that precedes it, the header included.
inline constexpr size_t kRandomPrefix = 18;
inline constexpr uint8_t kMdcHeader[2] = {
    0xC0 | static_cast<uint8_t>(PacketTag::modificationDetectionCode), 20};
inline constexpr size_t kMdcPacket = sizeof(kMdcHeader) + 20;

enum class LengthKind {
  fixed,          // the body has exactly `length` bytes
  partial,        // a chunk of `length` bytes, more chunks follow
  indeterminate,  // old format: the body runs to the end of the data
};

struct PacketHeader {
  uint8_t tag = 0;
  bool newFormat = true;
  LengthKind kind = LengthKind::fixed;
  uint64_t length = 0;
};

// A whole packet with partial chunks already joined.
struct Packet {
  uint8_t tag = 0;
  bool newFormat = true;
  Bytes body;
};

// Reads consecutive packets from a buffer held in memory (keys, signatures).
class PacketReader {
 public:
  explicit PacketReader(ByteView data) : data_(data) {}
  bool atEnd() const { return pos_ >= data_.size(); }
  // The next packet; fails on bad framing, which leaves the reader at end.
  Result<Packet> next();

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// Streaming: the header of the next packet, or nothing at a clean end of the
// stream (no byte at all before the header).
Result<std::optional<PacketHeader>> readPacketHeader(ByteSource& in);

// The body of one packet as a stream: follows partial-length chunks and
// stops at the body's end. The source must outlive it.
class PacketBodySource final : public ByteSource {
 public:
  PacketBodySource(ByteSource& in, const PacketHeader& header);
  Result<size_t> read(std::span<uint8_t> buf) override;
  // Reads and drops what is left of the body.
  Result<> skipRest();
  uint8_t tag() const { return tag_; }

 private:
  ByteSource& in_;
  uint8_t tag_;
  LengthKind kind_;
  uint64_t left_;  // bytes left in the current chunk
  bool last_;      // the current chunk is the last one
};

// Bounds-checked reading of one packet body: every get can fail, and a
// failed get consumes nothing.
class BodyReader {
 public:
  explicit BodyReader(ByteView body) : body_(body) {}
  Result<uint8_t> u8();
  Result<uint16_t> u16();
  Result<uint32_t> u32();
  Result<ByteView> bytes(size_t n);
  // A multiprecision integer: its bytes after the two-byte bit count.
  Result<ByteView> mpi();
  ByteView rest();
  size_t remaining() const { return body_.size() - pos_; }
  size_t offset() const { return pos_; }
  bool empty() const { return pos_ == body_.size(); }

 private:
  ByteView body_;
  size_t pos_ = 0;
};

// Writing.
enum class HeaderFormat { newFormat, oldFormat };

// A packet with the shortest length encoding of the chosen format.
void appendPacket(Bytes& out, uint8_t tag, ByteView body,
                  HeaderFormat format = HeaderFormat::newFormat);
inline void appendPacket(Bytes& out, PacketTag tag, ByteView body,
                         HeaderFormat format = HeaderFormat::newFormat) {
  appendPacket(out, static_cast<uint8_t>(tag), body, format);
}
// A packet with a chosen length encoding: new format 1, 2 or 5 length bytes;
// old format 1, 2 or 4, or 0 for an indeterminate length (the packet must
// then be the last one). Fails when the length does not fit.
Result<> appendPacketWithLengthBytes(Bytes& out, uint8_t tag, ByteView body, HeaderFormat format,
                                     int lengthBytes);
// A new-format packet in partial chunks of `chunk` bytes (a power of two from
// 1 to 2^30), the rest with a fixed length.
Result<> appendPartialPacket(Bytes& out, uint8_t tag, ByteView body, size_t chunk);
// The new-format header of a packet with a fixed body length.
void appendPacketHeader(Bytes& out, uint8_t tag, uint64_t length);
// A new-format length of 1, 2 or 5 bytes (the final chunk after partial ones).
void appendNewLength(Bytes& out, uint64_t length);
void appendMpi(Bytes& out, ByteView magnitude);

// Writes one packet body to a sink as it comes, in partial chunks of a fixed
// power-of-two size, so that the total need not be known in advance.
class PartialBodyWriter final : public ByteSink {
 public:
  // chunkBits: the chunk is 2^chunkBits bytes, 9 (512) to 30.
  PartialBodyWriter(ByteSink& out, uint8_t tag, int chunkBits = 16);
  Result<> write(ByteView data) override;
  // Writes what is buffered as the final chunk; no writes after it.
  Result<> finish();

 private:
  Result<> flushChunk();
  ByteSink& out_;
  Bytes pending_;
  size_t chunk_;
  int chunkBits_;
  bool headerDone_ = false;
  bool finished_ = false;
};

}  // namespace mervanto::openpgp
