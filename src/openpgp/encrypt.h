#pragma once
// Sealing one message for several recipients. The output is, in order: one
// public-key encrypted session key packet per recipient (in the order given),
// then a version 1 symmetrically encrypted integrity-protected data packet
// (AES-256 when every recipient prefers it, else AES-128, with a modification
// detection code) holding one binary literal data packet named
// "mervanto.payload" with date 0. No compression. Both data packets are
// written with partial body lengths as the plaintext comes, so memory stays
// the same whatever the size.
#include <memory>
#include <vector>

#include "core/error.h"
#include "openpgp/io.h"
#include "openpgp/key.h"

namespace mervanto::openpgp {

// Starts a message to the recipients, each through its newest encryption key
// that is valid now, and gives the sink for the plaintext. Its close() ends
// the literal data and the encrypted packet; no writes afterwards, and a
// second close does nothing. Fails without recipients, or when a recipient has no
// valid encryption key (the error names its key ID). The session key packets
// are in the sink when this returns; the sink must outlive the writer.
Result<std::unique_ptr<ClosingSink>> encryptTo(ByteSink& out,
                                               const std::vector<const Key*>& recipients);

}  // namespace mervanto::openpgp
