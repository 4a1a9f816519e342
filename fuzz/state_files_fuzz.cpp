// The three state files on arbitrary content, read the way the store reads
// them at start (the first byte picks the file). What reads must also save
// and read back to the same JSON, or a save would change the user's state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/store.h"
#include "core/json.h"

namespace {

using namespace mervanto;

template <class T>
void readAndSave(const Json& json) {
  T rec{};
  if (!fromJson(json, rec)) return;
  auto saved = toJson(rec);
  if (!saved) return;
  T again{};
  if (!fromJson(*saved, again)) std::abort();
  auto savedAgain = toJson(again);
  if (!savedAgain || *savedAgain != *saved) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto json = parseJson(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  // A file holding null reads as missing.
  if (!json || json->is_null()) return 0;
  switch (data[0] % 3) {
    case 0: readAndSave<Config>(*json); break;
    case 1: readAndSave<Session>(*json); break;
    case 2: readAndSave<KnownKeys>(*json); break;
  }
  return 0;
}
