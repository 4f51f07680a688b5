#pragma once
#include <cstdint>

namespace ntfsmend {

// The text progress bar of long scans; total must be positive.
void progress_bar(uint64_t done, uint64_t total);

}  // namespace ntfsmend
