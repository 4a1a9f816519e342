#pragma once
// How hard gpg should compress a file before signing it. gpg's default (ZIP
// at level 6) is most of the time of a send, and on data that is already
// compressed it buys nothing while making the recipient's inflate slow; a few
// small samples deflated here, in milliseconds, tell which case a file is.
#include <cstdint>
#include <string>

#include "core/error.h"

namespace mervanto {

// The median, over a few samples of the file, of a sample's compressed size
// over its own size: in (0, 1] roughly, 1 for an empty file.
Result<double> sampledCompressionRatio(const std::string& path);

// gpg's -z level for a file whose samples compress to this ratio: 0 (store)
// when compression would not pay, 1 (fast) otherwise.
int compressionLevelFor(double ratio);

}  // namespace mervanto
