#pragma once
// Taking the encryption off a payload as it streams in from the relay.
#include "cli/gpg.h"
#include "core/error.h"
#include "openpgp/io.h"

namespace mervanto {

// Decrypts the payload read from `payload` into `plaintext`. A payload in
// the shape this program seals (session key packets, then one integrity-
// protected data packet) goes to gpg only for its session key, and the data
// is decrypted here: several times faster than gpg, and without passing
// every byte through gpg and two pipes. Any other payload goes to gpg whole.
// Whatever `plaintext` received must be thrown away when this fails.
Result<> decryptPayload(const GPG& gpg, openpgp::ByteSource& payload, openpgp::ByteSink& plaintext);

}  // namespace mervanto
