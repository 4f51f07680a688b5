#pragma once
// Every kind of damage a run can find, in one table, and the one call that tells and counts it. The
// run's verdict (exit code, "clean", the dirty flag) reads only these counts, so a problem that was
// told is never followed by "clean".
#include <cstddef>
#include <cstdint>

namespace ntfsmend {

enum class Damage : uint8_t {
  // Records read by the MFT scan.
  unreadable_record,
  not_a_record,
  torn_record,
  record_size,
  impossible_attribute,
  run_outside_volume,
  unterminated_runlist,
  malformed_attributes,
  malformed_attributes_left,
  size_beyond_allocation,
  size_beyond_runs,
  pieces_do_not_chain,
  // Attribute lists.
  list_entry_wrong_record,
  list_in_extension,
  list_size,
  list_unreadable,
  list_damaged,
  // Names and folder entries.
  shared_short_name,
  entry_leads_to_its_folder,
  entry_name_disputed,
  entry_without_name,
  name_without_entry,
  // Folder indexes.
  broken_root_chain,
  broken_block_chain,
  index_size,
  index_block_elsewhere,
  damaged_index_block,
  stale_index_entries,
  // $MFT allocation and clusters.
  orphaned_unallocated,
  undecided_record,
  stale_record_kept,
  orphan_file,
  orphan_kept,
  orphan_not_reattached,
  zeroed_record,
  mft_bitmap_unreadable,
  mft_bitmap_update,
  cross_link_with_mft,
  cross_link,
  short_volume_bitmap,
  unreadable_volume_bitmap,
  volume_bitmap_mismatch,
  // The first records and their mirror.
  start_record_corrupt,
  start_both_corrupt,
  start_mirror_corrupt,
  start_record_contradicts,
  start_records_differ,
  mirror_source_damaged,
  mirror_source_unreadable,
  mirror_copy_unreadable,
  mirror_mismatch,
  // The boot sectors.
  boot_primary_invalid,
  boot_both_invalid,
  boot_backup_missing,
  boot_mft_location,
  boot_clusters_beyond_device,
  // $LogFile.
  logfile_record_unreadable,
  logfile_no_data,
  logfile_too_small,
  logfile_header_unreadable,
  logfile_no_restart_page,
  logfile_system_page_size,
  logfile_restart_unreadable,
  logfile_no_valid_restart_page,
  logfile_restart_area_length,
  logfile_client_array,
  logfile_log_page_size,
  logfile_too_small_for_records,
  logfile_no_record_pages,
  logfile_damage_skipped,
  logfile_not_replayed,
  logfile_redo_failed,
  logfile_undo_failed,
  logfile_patch_beyond_record,
  journal_to_replay,
  // The $MFT's own segments and $UpCase.
  self_located_mft,
  self_located_record0_unreadable,
  self_located_record0_invalid,
  self_located_list_too_large,
  self_located_list_unreadable,
  self_located_continuation_unreadable,
  self_located_continuation_invalid,
  self_located_record15_unreadable,
  self_located_no_swap,
  upcase_record_unreadable,
  upcase_no_data,
  upcase_size,
  upcase_unreadable,
  upcase_entry_wrong,
  upcase_corrupted,
  // Security descriptors.
  orphaned_security_descriptors,
  secure_unreadable,
  secure_unreadable_in_census,
  secure_without_sds,
  // Orphans' recovery.
  orphans_to_link,
  orphans_not_recovered,
  lost_found_without_mft_bitmap,
  // The volume bitmap's rebuild.
  rebuilt_bitmap_short,
  rebuilt_bitmap_unsure,
  rebuilt_bitmap_mismatch,
  rebuilt_bitmap_without_data,
  // Sparse files.
  sparse_size_beyond_allocation,
  sparse_compressed_beyond_allocation,
  sparse_runlist,
  // The root directory.
  root_record_invalid,
  root_not_a_directory,
  root_index_type,
  root_malformed_attribute,
  root_without_index_root,
  // The volume's state.
  volume_record_invalid,
  volume_information_missing,
  volume_dirty,
  unreadable_metadata,
  // The volume as read back at the end of a run.
  read_back_fault,
  // Writes of a repair that failed: the run fails.
  failed_write,
  failed_index_root_write,
  failed_index_block_write,
  failed_index_bitmap_write,
  failed_list_write,
  failed_mirror_write,
  failed_mirror_restore,
  failed_start_record_write,
  failed_start_mirror_write,
  failed_entry_write,
  count
};

enum class DamageLines : uint8_t {
  every,         // each one is told
  first_ten,     // a flood is cut after ten lines, unless verbose
  verbose_only,  // told only when verbose; counted always
  own_lines,     // told by the phase's own lines: counted here only
};

struct DamageKind {
  Damage damage;
  const char* code;
  const char* words;  // a printf format; nullptr for own_lines
  bool repair_may_act;
  DamageLines lines;
  bool failed_write;  // a failure of the run, not a finding on the volume
};

// The table, indexed by Damage.
const DamageKind& damage_kind(Damage d);
constexpr size_t damage_kind_count = static_cast<size_t>(Damage::count);

// Starts a run's tally: nothing found, nothing mended.
void begin_damage_tally(bool verbose);

// Tells one damage in its kind's words with these arguments and counts it. The only way a damage
// is printed.
void report_damage(Damage d, ...);
// Counts damage that a phase told in its own lines (kinds of own_lines), or past a flood's lines.
void count_damage(Damage d, uint64_t how_many = 1);
// A repair mended damage it had counted.
void damage_mended(Damage d, uint64_t how_many = 1);

uint64_t damage_found(Damage d);
// Found on the volume (failed writes aside).
uint64_t damage_found();
// Found and not mended, failed writes aside.
uint64_t damage_left();
uint64_t failed_writes();

}  // namespace ntfsmend
