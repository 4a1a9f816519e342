#pragma once
// Taking the encryption off a payload as it streams in from the relay.
#include <functional>

#include "cli/gpg.h"
#include "core/error.h"
#include "openpgp/io.h"

namespace mervanto {

// Decrypts the payload read from `payload` and gives the plaintext to `read`
// as a stream, read on this thread as far as `read` wants. A payload in the
// shape this program seals (session key packets, then one integrity-
// protected data packet) goes to gpg only for its session key, and the data
// is decrypted here, right under the reader: several times faster than gpg,
// and without passing every byte through gpg, two pipes and a thread. Any
// other payload goes to gpg whole, on a thread of its own.
//
// The result is the decryption's: a stream that could not be decrypted to
// its end, or a payload that could not be opened at all, in which case
// `read` is not called. A reader that stops early is no failure of the
// decryption; when it stops, the rest of a payload decrypted here is still
// read to its end for its integrity code, so that a payload changed on the
// way is reported as such whatever the reader made of it. Whatever the
// reader took must be thrown away when this fails.
Result<> decryptPayload(const GPG& gpg, openpgp::ByteSource& payload,
                        const std::function<void(openpgp::ByteSource& plaintext)>& read);

}  // namespace mervanto
