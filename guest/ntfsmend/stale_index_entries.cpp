/*
 * Drops entries from an index node in memory when the MFT bitmap shows their record as free or
 * does not reach it. Later entries move down over a dropped one, and the caller gets the new end
 * offset, or 0 if nothing was removed.
 */
#include <cstdio>
#include <cstring>

#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phases.hpp"

namespace ntfsmend {

int remove_stale_index_entry(const RepairOptions& options, uint8_t* entries, uint32_t start, uint32_t end,
                             const uint8_t* mft_bitmap, uint64_t mft_bitmap_length) {
  const bool may_remove = options.rebuild_index || options.aggressive;
  bool removed = false;
  uint32_t at = start;
  while (end >= at && end - at >= index_entry_header_size) {
    uint8_t* entry = entries + at;
    uint16_t length = get_u16(entry + 8);
    uint16_t flags = get_u16(entry + 12);
    if (length == 0 || length > end - at) break;
    if (flags & index_entry_is_last) break;
    uint64_t record = get_u64(entry) & reference_record_mask;
    // The root's entry for $MFT points at record 0, which is always in use.
    bool stale = false;
    if (record != 0) {
      // The first test keeps the product from overflowing; a 4-byte bitmap reaches records 0 to
      // 31.
      if (mft_bitmap_length > UINT64_MAX / 8 || record >= mft_bitmap_length * 8) {
        stale = true;
      } else if (!(mft_bitmap[record / 8] >> (record % 8) & 1)) {
        stale = true;
        if (options.verbose)
          printf("[FIX] Found index entry pointing to free MFT record %llu. Marking for deletion.\n",
                 static_cast<unsigned long long>(record));
      }
    }
    if (!stale) {
      at += length;
      continue;
    }
    if (!may_remove) {
      at += length;
      continue;
    }
    // Such an entry holds the link to its child node, which would be lost with it.
    if (flags & index_entry_has_sub_node) {
      if (options.verbose)
        printf("[WARN] Cannot delete bad index entry (Node) pointing to %llu\n", static_cast<unsigned long long>(record));
      at += length;
      continue;
    }
    // at stays put, so the entry that slid into its place is tested next.
    std::memmove(entry, entry + length, end - at - length);
    end -= length;
    removed = true;
  }
  return removed ? static_cast<int>(end) : 0;
}

}  // namespace ntfsmend
