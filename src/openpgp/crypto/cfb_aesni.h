#pragma once
// AES-CFB encryption on the processor's AES instructions (x86-64), with the
// chain kept in a register from one block to the next. CFB encryption is a
// chain: each block waits for the encryption of the block before it, so its
// speed is the latency of the AES rounds and whatever the loop adds to that
// chain. OpenSSL's CFB mode is a generic loop around one block call, which
// stores and reloads the chain and adds a third to every block; this runs
// at the rounds' own latency. Only encryption: decryption needs no chain
// and goes through AES-ECB in large batches.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "openpgp/bytes.h"

namespace mervanto::openpgp::crypto {

class AesniCfbEncryptor {
 public:
  // Nothing where the processor lacks the AES instructions, or for a key
  // other than AES-128's or AES-256's (16 or 32 bytes). Starts from an
  // all-zero IV.
  static std::unique_ptr<AesniCfbEncryptor> open(ByteView key);
  ~AesniCfbEncryptor();

  // Encrypts n bytes of in into out (which may be in); chunks of any size
  // may follow each other.
  void encrypt(const uint8_t* in, size_t n, uint8_t* out);

 private:
  AesniCfbEncryptor() = default;
  alignas(16) uint8_t roundKeys_[15 * 16] = {};
  int rounds_ = 0;
  alignas(16) uint8_t register_[16] = {};  // the last ciphertext block, then its encryption
  size_t used_ = 0;                       // bytes of register_ used in the current block
};

}  // namespace mervanto::openpgp::crypto
