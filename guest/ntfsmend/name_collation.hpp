#pragma once
// File-name order of NTFS directory indexes, done by libntfs-3g with the volume's $UpCase table.
#include <cstdint>
#include <vector>

namespace ntfsmend {

// <0, 0 or >0 as a sorts before, equal to or after b, ignoring case.
int collate_file_names(const uint16_t* a, uint32_t a_length, const uint16_t* b, uint32_t b_length,
                       const std::vector<uint16_t>& upcase);

}  // namespace ntfsmend
