/*
 * Zeroes a caller's buffer byte by byte.
 */
#include "core/wipe.h"

namespace mervanto {

// Writing through volatile keeps the stores; size 0 touches nothing.
void wipeMemory(void* data, std::size_t size) {
  volatile unsigned char* p = static_cast<unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace mervanto
