/*
 * Wraps the libntfs-3g fixup calls so that callers see plain bytes and a result of 0 or -1. The
 * size test comes first because the NTFS_RECORD header, with its magic and update sequence fields,
 * takes 8 bytes.
 */
#include "guest/ntfsmend/mst_fixups.hpp"

// libntfs-3g's headers need these seen first.
#include <stdarg.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/mst.h>
}

namespace ntfsmend {

int post_read_fixup(uint8_t* record, uint32_t size, bool warn) {
  if (size < 8) return -1;
  return ntfs_mst_post_read_fixup_warn(reinterpret_cast<NTFS_RECORD*>(record), size, warn ? TRUE : FALSE) == 0
             ? 0
             : -1;
}

int pre_write_fixup(uint8_t* record, uint32_t size) {
  if (size < 8) return -1;
  return ntfs_mst_pre_write_fixup(reinterpret_cast<NTFS_RECORD*>(record), size) == 0 ? 0 : -1;
}

void post_write_fixup(uint8_t* record) { ntfs_mst_post_write_fixup(reinterpret_cast<NTFS_RECORD*>(record)); }

}  // namespace ntfsmend
