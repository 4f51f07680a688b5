// The drive letters in use, one bit per letter (bit 0 = A:). Stand-in on this OS: C: is the
// system drive; letter X is in use while something is mounted on H/drives/X.
#pragma once

#include <cstdint>

namespace qvwin {

std::uint32_t logical_drives();

}  // namespace qvwin
