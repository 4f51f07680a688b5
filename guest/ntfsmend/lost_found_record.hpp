#pragma once
// The MFT record of a new, empty lost+found directory in the root.
#include <cstdint>
#include <vector>

namespace ntfsmend {

// record_size bytes in fixed-up form (write_mft_record applies the fixups); now is an NT time.
std::vector<uint8_t> build_lost_found_record(uint32_t record_size, uint64_t now);
// The current time as an NT time: 100 ns units since 1601.
uint64_t nt_time_now();

}  // namespace ntfsmend
