#include "openpgp/crypto/cfb_aesni.h"

#include "core/wipe.h"

// The instructions exist only on x86-64; elsewhere open() gives nothing and
// OpenSSL's CFB does the work.
#if defined(__x86_64__)
#include <immintrin.h>
#define MERVANTO_AESNI 1
#endif

namespace mervanto::openpgp::crypto {

#ifdef MERVANTO_AESNI
namespace {

#define AESNI_TARGET __attribute__((target("aes,sse2")))

// One step of the key schedule: the previous round key and the
// keygen-assist word (already broadcast) make the next one.
AESNI_TARGET __m128i scheduleStep(__m128i key, __m128i assist) {
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

// FIPS 197's key expansions, on the keygen-assist instruction.
template <int Rcon>
AESNI_TARGET __m128i next128(__m128i key) {
  return scheduleStep(key, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, Rcon), 0xff));
}

AESNI_TARGET void expand128(const uint8_t* key, __m128i* rk) {
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  rk[1] = next128<0x01>(rk[0]);
  rk[2] = next128<0x02>(rk[1]);
  rk[3] = next128<0x04>(rk[2]);
  rk[4] = next128<0x08>(rk[3]);
  rk[5] = next128<0x10>(rk[4]);
  rk[6] = next128<0x20>(rk[5]);
  rk[7] = next128<0x40>(rk[6]);
  rk[8] = next128<0x80>(rk[7]);
  rk[9] = next128<0x1b>(rk[8]);
  rk[10] = next128<0x36>(rk[9]);
}

// AES-256: even round keys from the odd one before with the round constant
// (the word rotated and substituted), odd ones from the even one before
// with the word substituted only.
template <int Rcon>
AESNI_TARGET void next256(__m128i* rk, int i) {
  rk[i] = scheduleStep(rk[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], Rcon), 0xff));
  if (i < 14)
    rk[i + 1] =
        scheduleStep(rk[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i], 0), 0xaa));
}

AESNI_TARGET void expand256(const uint8_t* key, __m128i* rk) {
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  next256<0x01>(rk, 2);
  next256<0x02>(rk, 4);
  next256<0x04>(rk, 6);
  next256<0x08>(rk, 8);
  next256<0x10>(rk, 10);
  next256<0x20>(rk, 12);
  next256<0x40>(rk, 14);
}

// Whole blocks: the chain stays in a register, the round keys in others.
template <int Rounds>
AESNI_TARGET void encryptBlocks(const __m128i* rk, uint8_t* chain, const uint8_t* in,
                                size_t blocks, uint8_t* out) {
  __m128i k[Rounds + 1];
  for (int r = 0; r <= Rounds; ++r) k[r] = _mm_load_si128(rk + r);
  __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(chain));
  for (size_t b = 0; b < blocks; ++b) {
    s = _mm_xor_si128(s, k[0]);
    for (int r = 1; r < Rounds; ++r) s = _mm_aesenc_si128(s, k[r]);
    s = _mm_aesenclast_si128(s, k[Rounds]);
    s = _mm_xor_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), s);
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(chain), s);
  for (__m128i& key : k) key = _mm_setzero_si128();
}

// The chain register encrypted in place: the key stream of a block begun.
template <int Rounds>
AESNI_TARGET void encryptRegister(const __m128i* rk, uint8_t* chain) {
  __m128i s = _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(chain)), rk[0]);
  for (int r = 1; r < Rounds; ++r) s = _mm_aesenc_si128(s, rk[r]);
  _mm_store_si128(reinterpret_cast<__m128i*>(chain), _mm_aesenclast_si128(s, rk[Rounds]));
}

}  // namespace

std::unique_ptr<AesniCfbEncryptor> AesniCfbEncryptor::open(ByteView key) {
  if (!__builtin_cpu_supports("aes")) return nullptr;
  if (key.size() != 16 && key.size() != 32) return nullptr;
  std::unique_ptr<AesniCfbEncryptor> e(new AesniCfbEncryptor());
  auto* rk = reinterpret_cast<__m128i*>(e->roundKeys_);
  if (key.size() == 16) {
    expand128(key.data(), rk);
    e->rounds_ = 10;
  } else {
    expand256(key.data(), rk);
    e->rounds_ = 14;
  }
  return e;
}

void AesniCfbEncryptor::encrypt(const uint8_t* in, size_t n, uint8_t* out) {
  const auto* rk = reinterpret_cast<const __m128i*>(roundKeys_);
  size_t i = 0;
  // The rest of a block begun by an earlier chunk: its key stream is in the
  // register, and the register becomes the ciphertext byte by byte.
  for (; used_ != 0 && i < n; ++i) {
    register_[used_] ^= in[i];
    out[i] = register_[used_];
    used_ = (used_ + 1) % 16;
  }
  if (size_t blocks = (n - i) / 16; blocks > 0) {
    if (rounds_ == 10) encryptBlocks<10>(rk, register_, in + i, blocks, out + i);
    else encryptBlocks<14>(rk, register_, in + i, blocks, out + i);
    i += blocks * 16;
  }
  if (i == n) return;
  if (rounds_ == 10) encryptRegister<10>(rk, register_);
  else encryptRegister<14>(rk, register_);
  for (; i < n; ++i, ++used_) {
    register_[used_] ^= in[i];
    out[i] = register_[used_];
  }
}

#else

std::unique_ptr<AesniCfbEncryptor> AesniCfbEncryptor::open(ByteView) { return nullptr; }
void AesniCfbEncryptor::encrypt(const uint8_t*, size_t, uint8_t*) {}

#endif

AesniCfbEncryptor::~AesniCfbEncryptor() {
  wipeMemory(roundKeys_, sizeof roundKeys_);
  wipeMemory(register_, sizeof register_);
}

}  // namespace mervanto::openpgp::crypto
