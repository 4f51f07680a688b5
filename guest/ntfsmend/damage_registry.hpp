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
  // Counted from the phases that tell their findings in their own lines.
  boot_sector,
  journal_to_replay,
  self_located_mft,
  orphaned_security_descriptors,
  orphans_to_link,
  volume_bitmap_findings,
  sparse_file_sizes,
  root_directory,
  volume_dirty,
  unreadable_metadata,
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
