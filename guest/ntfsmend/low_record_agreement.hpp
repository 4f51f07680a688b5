#pragma once
// Whether a low $MFT record agrees with the boot sector and with itself: $MFT's and $MFTMirr's data
// start where the boot sector puts them, and no attribute claims more than its runs map. One that does
// not is damage, never a copy for the mirror.
#include <cstdint>

namespace ntfsmend {

bool low_record_agrees(const uint8_t* boot, uint8_t* record, uint32_t size, uint64_t n);

}  // namespace ntfsmend
