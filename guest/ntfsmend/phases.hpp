#pragma once
// The phases of a run. Each takes the device and the options; -1 means the phase failed.
#include <cstdint>

#include "guest/ntfsmend/repair_options.hpp"

namespace ntfsmend {

// Boot sectors and the dirty flag.
int check_boot_sectors(int device, const RepairOptions& options);
long failed_backup_boot_updates();
enum DirtyFlagMode { dirty_read = 0, dirty_set = 1, dirty_clear = 2 };
int volume_dirty_flag(int device, const RepairOptions& options, DirtyFlagMode mode);

// Self-located $MFT segment and $UpCase. The segment check returns 1 when a dry run found one.
int check_self_located_mft(int device, const RepairOptions& options);
int check_upcase(int device, const RepairOptions& options);
// The built-in table of 65,536 UTF-16 entries.
void build_default_upcase(uint16_t* table);

// Mirror, security ids and stale index entries.
int verify_mft_mirror(int device, const RepairOptions& options);
int scan_security_descriptors(int device, const RepairOptions& options);
int remove_stale_index_entry(const RepairOptions& options, uint8_t* entries, uint32_t start, uint32_t end,
                             const uint8_t* mft_bitmap, uint64_t mft_bitmap_length);

// Checks the run sequence carries out itself.
int compare_mft_start_with_mirror(int device, const RepairOptions& options);
int check_root_directory(int device, const RepairOptions& options);
int rebuild_volume_bitmap(int device, const RepairOptions& options);
int check_sparse_files(int device, const RepairOptions& options);
int census_security_ids(int device, const RepairOptions& options);

// $LogFile replay (1: a dry run found a journal to replay), orphan recovery, and the MFT scan with the
// bitmap verification.
int replay_logfile(int device, const RepairOptions& options);
int recover_orphans(int device, const RepairOptions& options);
int scan_mft(int device, const RepairOptions& options);

}  // namespace ntfsmend
