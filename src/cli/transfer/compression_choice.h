#pragma once
// Whether a file is worth compressing before it is sent. Compressing data
// that is already packed buys nothing and costs time at both ends; a few
// small samples deflated here, in milliseconds, tell which case a file is.
#include <cstdint>
#include <string>

#include "core/error.h"

namespace mervanto {

// The median, over a few samples of the file, of a sample's compressed size
// over its own size: in (0, 1] roughly, 1 for an empty file.
Result<double> sampledCompressionRatio(const std::string& path);

// False when compression would not pay for a file whose samples compress
// to this ratio.
bool worthCompressing(double ratio);

}  // namespace mervanto
