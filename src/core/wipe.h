#pragma once
// Overwriting memory that held a secret (a session key, or text that held
// one) before it goes back to the heap; the compiler may not drop these
// stores as it may a plain fill of memory about to be freed.
#include <cstddef>

namespace mervanto {

void wipeMemory(void* data, std::size_t size);

}  // namespace mervanto
