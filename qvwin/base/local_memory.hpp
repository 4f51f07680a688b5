// LocalFree stand-in: platform libraries here allocate the buffers they hand out with malloc.
#pragma once

#include <cstdlib>

namespace qvwin {

inline void local_free(void* memory) { std::free(memory); }

}  // namespace qvwin
