/*
 * Decoding turns a lead byte into a length and its first bits, then adds six bits for each
 * continuation byte, and appendRune does the reverse. validUtf8 walks a string by the sizes
 * decodeRune returns, which are at least 1 inside the string, so the walk always advances.
 */
#include "core/utf8.h"

namespace mervanto {

DecodedRune decodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0, false};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune bad{kRuneError, 1, false};

  size_t need;
  char32_t r;
  // The allowed range of the second byte narrows for E0, ED, F0 and F4 so that
  // overlong forms, surrogates and values past U+10FFFF never decode.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // A sequence cut off by the end of s is invalid, and this check keeps the loop below inside the
  // view.
  if (s.size() - pos < need + 1) return bad;
  for (size_t i = 1; i <= need; ++i) {
    unsigned char c = byte(i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (c < l || c > h) return bad;
    // For E2 82 AC, r goes from 2 to 0x82 and then to 0x20AC.
    r = (r << 6) | (c & 0x3F);
  }
  return {r, need + 1, true};
}

void appendRune(std::string& out, char32_t r) {
  // The limits are the largest values that fit 7, 11 and 16 payload bits. U+20AC takes the
  // three-byte branch and is written as E2 82 AC.
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool validUtf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    DecodedRune r = decodeRune(s, pos);
    if (!r.valid) return false;
    pos += r.size;
  }
  return true;
}

}  // namespace mervanto
