#include "cli/transfer/compression_choice.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "platform/files.h"

namespace mervanto {
namespace {

constexpr size_t kSampleBytes = 64 * 1024;
constexpr int kSamples = 5;
// Above this the samples barely shrink: the data is compressed or random.
constexpr double kIncompressible = 0.95;

}  // namespace

Result<double> sampledCompressionRatio(const std::string& path) {
  std::ifstream in(streamPath(path), std::ios::binary | std::ios::ate);
  if (!in) return fail("could not read {}", path);
  auto size = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
  if (size == 0) return 1.0;

  // Samples spread evenly from the start to the end, judged by their median,
  // so a file that opens with a text header and goes on with packed data is
  // judged by the data.
  std::vector<unsigned char> sample(kSampleBytes), packed(compressBound(kSampleBytes));
  std::vector<double> ratios;
  uint64_t span = size > kSampleBytes ? size - kSampleBytes : 0;
  for (int i = 0; i < kSamples; ++i) {
    uint64_t at = span * static_cast<uint64_t>(i) / (kSamples - 1);
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(sample.data()), static_cast<std::streamsize>(sample.size()));
    auto got = static_cast<uLong>(in.gcount());
    if (got == 0) return fail("could not read {}", path);
    uLongf out = static_cast<uLongf>(packed.size());
    if (compress2(packed.data(), &out, sample.data(), got, 1) != Z_OK) {
      return fail("could not sample {}", path);
    }
    ratios.push_back(static_cast<double>(out) / static_cast<double>(got));
    if (span == 0) break;  // the one sample was the whole file
  }
  std::ranges::sort(ratios);
  return ratios[ratios.size() / 2];
}

bool worthCompressing(double ratio) { return ratio <= kIncompressible; }

}  // namespace mervanto
