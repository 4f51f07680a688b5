#pragma once
// The steps of one MFT scan over its state: every record read once, the $MFT bitmap settled, the
// clusters in use collected for the volume bitmap.
#include <cstdint>
#include <vector>

#include "guest/ntfsmend/file_records.hpp"
#include "guest/ntfsmend/mft_scan_state.hpp"

namespace ntfsmend {

// Pass one over a record as read from the device (fixups still applied to it here).
void check_mft_record(MftScan& scan, uint8_t* record, uint64_t n);
// The value of a record's first resident $FILE_NAME of 66 bytes or more (it begins with the parent's
// reference); null without one.
const uint8_t* record_file_name(uint8_t* record, uint32_t size, uint32_t* length);
// Marks the clusters of every non-resident attribute of an in-use record; false when a run list is damaged.
bool check_record_runs(MftScan& scan, uint8_t* record, uint64_t n);
// Cleans one directory's $I30 index (in whichever of its records, base first, it lies) of entries that
// point at free records, and counts its damaged blocks.
void clean_directory_index(MftScan& scan, std::vector<HeldRecord>& records, const std::vector<uint8_t>& live_bitmap);
// Names the records that claimed each cross-linked cluster first; one more pass over the records, made
// only when the scan met cross-links.
void report_cross_links(MftScan& scan);
// Compares the volume bitmap with the clusters in use and marks the missing ones: 0, 1 or -1.
int verify_volume_bitmap(MftScan& scan, bool scan_damaged);

}  // namespace ntfsmend
