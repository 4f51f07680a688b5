/*
 * Hands both names to libntfs-3g for a case-insensitive comparison and returns its sign convention
 * unchanged. Lengths count UTF-16 units, and the table size counts entries, not bytes.
 */
#include "guest/ntfsmend/name_collation.hpp"

// libntfs-3g's headers need these seen first.
#include <stdarg.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/volume.h>
#include <ntfs-3g/unistr.h>
}

namespace ntfsmend {

int collate_file_names(const uint16_t* a, uint32_t a_length, const uint16_t* b, uint32_t b_length,
                       const std::vector<uint16_t>& upcase) {
  return ntfs_names_full_collate(a, a_length, b, b_length, IGNORE_CASE, upcase.data(),
                                 static_cast<u32>(upcase.size()));
}

}  // namespace ntfsmend
