// libFuzzer's custom mutator for the targets that read OpenPGP packets (key,
// signed_message, payload, detached): input that parses as a packet sequence
// is changed a packet at a time and written back with consistent lengths
// (unless the change is a length); anything else gets libFuzzer's own byte
// mutation. Linked into the libFuzzer programs only.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>

#include "packet_mutator.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace mervanto::fuzz {

std::optional<std::vector<Packet>> splitPackets(const uint8_t* data, size_t size) {
  std::vector<Packet> out;
  size_t at = 0;
  auto take = [&](size_t n) -> std::optional<uint64_t> {
    if (size - at < n) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | data[at++];
    return v;
  };
  while (at < size) {
    uint8_t first = data[at++];
    if (!(first & 0x80)) return std::nullopt;
    Packet p;
    if (first & 0x40) {
      p.tag = first & 0x3f;
      // Chunks of a partial length first, then the definite last one.
      for (;;) {
        auto o1 = take(1);
        if (!o1) return std::nullopt;
        uint64_t len = 0;
        bool partial = false;
        if (*o1 < 192) {
          len = *o1;
        } else if (*o1 < 224) {
          auto o2 = take(1);
          if (!o2) return std::nullopt;
          len = ((*o1 - 192) << 8) + *o2 + 192;
        } else if (*o1 == 255) {
          auto v = take(4);
          if (!v) return std::nullopt;
          len = *v;
        } else {
          len = uint64_t{1} << (*o1 & 0x1f);
          partial = true;
        }
        if (size - at < len) return std::nullopt;
        p.body.append(reinterpret_cast<const char*>(data + at), len);
        at += len;
        if (!partial) break;
      }
    } else {
      p.oldFormat = true;
      p.tag = (first >> 2) & 0x0f;
      unsigned type = first & 3;
      uint64_t len = size - at;  // indeterminate: to the end
      if (type != 3) {
        auto v = take(size_t{1} << type);
        if (!v) return std::nullopt;
        len = *v;
      }
      if (size - at < len) return std::nullopt;
      p.body.append(reinterpret_cast<const char*>(data + at), len);
      at += len;
    }
    out.push_back(std::move(p));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string joinPackets(const std::vector<Packet>& packets) {
  std::string out;
  auto be = [&](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  for (const Packet& p : packets) {
    uint64_t len = p.declaredLength ? *p.declaredLength : p.body.size();
    if (p.oldFormat && p.tag < 16) {
      int type = len < 0x100 ? 0 : len < 0x10000 ? 1 : 2;
      out.push_back(static_cast<char>(0x80 | p.tag << 2 | type));
      be(len, 1 << type);
    } else {
      out.push_back(static_cast<char>(0xc0 | (p.tag & 0x3f)));
      if (len < 192) {
        be(len, 1);
      } else if (len < 8384) {
        be(((len - 192) >> 8) + 192, 1);
        be((len - 192) & 0xff, 1);
      } else {
        out.push_back(static_cast<char>(0xff));
        be(len, 4);
      }
    }
    out += p.body;
  }
  return out;
}

namespace {

// The tags these readers know, so a retag mostly lands on one that means
// something.
constexpr unsigned kTags[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 14, 17, 18, 19, 20, 21};

void mutate(std::vector<Packet>& packets, std::minstd_rand& rng, size_t room) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  size_t i = pick(packets.size());
  switch (pick(7)) {
    case 0:
      if (packets.size() > 1) packets.erase(packets.begin() + static_cast<ptrdiff_t>(i));
      break;
    case 1:
      packets.insert(packets.begin() + static_cast<ptrdiff_t>(pick(packets.size() + 1)),
                     packets[i]);
      break;
    case 2:
      std::swap(packets[i], packets[pick(packets.size())]);
      break;
    case 3:
      packets[i].tag = kTags[pick(std::size(kTags))];
      break;
    case 4: {
      // A declared length a little off, or far off.
      int64_t len = static_cast<int64_t>(packets[i].body.size());
      int64_t off = pick(2) ? static_cast<int64_t>(pick(9)) - 4 : static_cast<int64_t>(rng());
      packets[i].declaredLength = static_cast<uint32_t>(std::max<int64_t>(0, len + off));
      break;
    }
    case 5:
      packets[i].oldFormat = !packets[i].oldFormat;
      break;
    default: {
      std::string& body = packets[i].body;
      size_t n = body.size();
      body.resize(n + room);
      body.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(body.data()), n, n + room));
      break;
    }
  }
}

}  // namespace
}  // namespace mervanto::fuzz

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  using namespace mervanto::fuzz;
  std::minstd_rand rng(seed);
  // One in eight stays with byte mutation even when the packets parse, so
  // the headers themselves are still explored.
  if (rng() % 8 == 0) return LLVMFuzzerMutate(data, size, maxSize);
  // A target may put a byte of its own before the packets (detached: the
  // key it checks against); it is kept as it is.
  for (size_t skip = 0; skip < 2 && skip < size; ++skip) {
    auto packets = splitPackets(data + skip, size - skip);
    if (!packets) continue;
    size_t room = maxSize > size ? std::min<size_t>(maxSize - size, 256) : 0;
    for (unsigned n = 1 + rng() % 3; n > 0; --n) mutate(*packets, rng, room);
    std::string out = joinPackets(*packets);
    if (skip + out.size() > maxSize) break;
    std::memcpy(data + skip, out.data(), out.size());
    return skip + out.size();
  }
  return LLVMFuzzerMutate(data, size, maxSize);
}
