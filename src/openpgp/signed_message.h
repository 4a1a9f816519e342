#pragma once
// Reading a signed OpenPGP message as a stream and proving who signed it:
// compressed packets (nested too), one-pass signatures (versions 3 and 6),
// literal data of any length and the signature after it.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/time.h"
#include "openpgp/io.h"
#include "openpgp/key.h"

namespace mervanto::openpgp {

// Reads the signed message in `in`, which must be signed by `signer` (its
// primary key or a subkey that may sign), and copies the literal data to
// `content`. `retired` is when that key was replaced by a newer one, or the
// zero time for a current key; a signature made after it is refused. Gives
// the file name stored in the message (possibly empty).
//
// The content reaches `content` before the signature is judged, so on any
// error the sink may hold part or all of it, unverified; nothing at all is
// written when the message is unsigned or announces another signer. The
// source is never closed here.
//
// `maxContent` bounds the literal data: the reading stops with an error of
// kind tooLarge as soon as more would reach `content`, and no compression
// layer may expand past that bound either, so a tiny message that inflates
// to gigabytes costs neither the caller's disk nor much time.
Result<std::string> verifySigned(ByteSource& in, const Key& signer, const Time& retired,
                                 ByteSink& content, uint64_t maxContent);

}  // namespace mervanto::openpgp
