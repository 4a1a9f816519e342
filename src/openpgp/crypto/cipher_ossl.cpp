#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "openpgp/crypto/cfb_aesni.h"
#include "openpgp/crypto/cipher.h"
#include "openpgp/crypto/ossl_ptr.h"

namespace mervanto::openpgp::crypto {
namespace {

constexpr size_t kBlock = 16;
// Ciphertext blocks run through AES in one call when decrypting.
constexpr size_t kBatch = 64 * 1024;

// out = a XOR b for n bytes, a word at a time; out may be a.
void xorBytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < n; ++i) out[i] = a[i] ^ b[i];
}

}  // namespace

// Encryption has to go one block after another: on the processor's AES
// instructions where it has them (cfb_aesni.h says why), else OpenSSL's
// CFB. Decryption needs no such chain: each plaintext block is its ciphertext
// XOR the encryption of the ciphertext block before it, so whole runs of
// ciphertext go through AES-ECB at once, about ten times as fast.
struct CfbStream::State {
  Direction direction;
  CipherCtxPtr ctx;
  std::unique_ptr<AesniCfbEncryptor> fast;
  // Decryption: the keystream for the current block, how much of it is used,
  // and the ciphertext of the current block so far.
  std::array<uint8_t, kBlock> keystream{};
  std::array<uint8_t, kBlock> block{};
  size_t used = 0;
  std::vector<uint8_t> batch;

  Result<> encryptBlocks(const uint8_t* in, size_t n, uint8_t* out) {
    int outLen = 0;
    if (EVP_EncryptUpdate(ctx.get(), out, &outLen, in, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(outLen) != n)
      return fail("AES-CFB failed");
    return {};
  }

  Result<> decrypt(ByteView in, uint8_t* out) {
    size_t i = 0;
    // Finish the block begun by an earlier chunk.
    while (used != 0 && i < in.size()) {
      block[used] = in[i];
      out[i] = in[i] ^ keystream[used];
      ++i;
      if (++used == kBlock) {
        if (auto r = encryptBlocks(block.data(), kBlock, keystream.data()); !r) return r;
        used = 0;
      }
    }
    // Whole blocks: the first uses the keystream in hand, each later one the
    // encryption of the ciphertext block before it. AES runs first over the
    // ciphertext, so in and out may be the same memory.
    while (in.size() - i >= kBlock) {
      size_t n = std::min((in.size() - i) / kBlock * kBlock, kBatch);
      const uint8_t* c = in.data() + i;
      if (auto r = encryptBlocks(c, n, batch.data()); !r) return r;
      uint8_t* p = out + i;
      xorBytes(p, c, keystream.data(), kBlock);
      xorBytes(p + kBlock, c + kBlock, batch.data(), n - kBlock);
      std::copy_n(batch.data() + n - kBlock, kBlock, keystream.data());
      i += n;
    }
    // The start of the next block.
    for (; i < in.size(); ++i, ++used) {
      block[used] = in[i];
      out[i] = in[i] ^ keystream[used];
    }
    return {};
  }
};

CfbStream::CfbStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
CfbStream::CfbStream(CfbStream&&) noexcept = default;
CfbStream& CfbStream::operator=(CfbStream&&) noexcept = default;
CfbStream::~CfbStream() = default;

Result<CfbStream> CfbStream::open(Direction direction, ByteView key) {
  bool decrypting = direction == Direction::decrypt;
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = decrypting ? EVP_aes_128_ecb() : EVP_aes_128_cfb128();
      break;
    case 24:
      cipher = decrypting ? EVP_aes_192_ecb() : EVP_aes_192_cfb128();
      break;
    case 32:
      cipher = decrypting ? EVP_aes_256_ecb() : EVP_aes_256_cfb128();
      break;
    default:
      return fail("an AES key of {} bytes", key.size());
  }
  auto state = std::make_unique<State>();
  state->direction = direction;
  state->ctx.reset(EVP_CIPHER_CTX_new());
  const unsigned char zeroIv[16] = {};
  // Both directions encrypt with AES: CFB decryption only ever needs E().
  if (!state->ctx ||
      EVP_EncryptInit_ex(state->ctx.get(), cipher, nullptr, key.data(),
                         decrypting ? nullptr : zeroIv) != 1 ||
      (decrypting && EVP_CIPHER_CTX_set_padding(state->ctx.get(), 0) != 1))
    return fail("could not set up AES-CFB");
  if (!decrypting) state->fast = AesniCfbEncryptor::open(key);
  if (decrypting) {
    state->batch.resize(kBatch);
    // The zero IV's encryption is the first block's keystream.
    if (auto r = state->encryptBlocks(state->block.data(), kBlock, state->keystream.data()); !r)
      return fail("could not set up AES-CFB");
  }
  return CfbStream(std::move(state));
}

Result<> CfbStream::update(ByteView in, std::span<uint8_t> out) {
  if (out.size() < in.size()) return fail("AES-CFB output buffer too small");
  if (state_->direction == Direction::decrypt) return state_->decrypt(in, out.data());
  if (state_->fast) {
    state_->fast->encrypt(in.data(), in.size(), out.data());
    return {};
  }
  // EVP counts in int; feed huge spans in pieces.
  for (size_t done = 0; done < in.size();) {
    size_t n = std::min<size_t>(in.size() - done, INT_MAX / 2);
    if (auto r = state_->encryptBlocks(in.data() + done, n, out.data() + done); !r) return r;
    done += n;
  }
  return {};
}

}  // namespace mervanto::openpgp::crypto
