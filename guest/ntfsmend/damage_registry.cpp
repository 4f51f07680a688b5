/*
 * Tells and counts the damage a run meets, using one constant table that gives each kind its
 * printed words and its printing rule. A run starts with begin_damage_tally; report_damage then
 * finds the kind's row, raises its count and prints when the rule lets it, while count_damage
 * raises the count without printing. damage_mended fills a second set of counts beside the first,
 * so mending does not lower what was found. The totals walk the table and the counts together and
 * keep failed writes apart from findings on the volume. The Damage value is the index into the
 * table and both sets of counts.
 */
#include "guest/ntfsmend/damage_registry.hpp"

#include <array>
#include <cstdarg>
#include <cstdio>

namespace ntfsmend {
namespace {

using L = DamageLines;
// Names for the repair_may_act column, so that a row does not show a bare true or false. The value
// describes the kind only: a row marked mends still counts as left until damage_mended is called
// for it, and a dry run can report such a row without changing anything on the volume.
constexpr bool mends = true, keeps = false;

// Row order must follow the Damage enum, since lookups use the enum value as the index. The words
// go to vprintf as they stand, so changing a conversion means changing the callers of
// report_damage too: broken_block_chain, for example, takes two unsigned long long values, the
// record and then the block. Rows with nullptr words are counted but print nothing here. A new
// kind needs its enumerator before count and its row at the same position. The last flag decides
// which total a kind belongs to: true for failed_writes, false for damage_found and damage_left.
constexpr DamageKind kinds[] = {
    {Damage::unreadable_record, "unreadable_record", nullptr, keeps, L::own_lines, false},
    {Damage::not_a_record, "not_a_record", "[WARN] Record %llu: not an MFT record (magic 0x%08x)\n", keeps, L::first_ten,
     false},
    {Damage::torn_record, "torn_record", "[WARN] Record %llu: in use but its fixup fails (torn write)\n", keeps,
     L::first_ten, false},
    {Damage::record_size, "record_size", "[WARN] Record %llu: it claims %u bytes, but records hold %u\n", keeps,
     L::first_ten, false},
    {Damage::impossible_attribute, "impossible_attribute",
     "[WARN] Record %llu: attribute 0x%x %s: the file cannot be read\n", keeps, L::first_ten, false},
    {Damage::run_outside_volume, "run_outside_volume",
     "[WARN] Record %llu: run LCN %lld+%lld lies outside the volume (%llu clusters)\n", keeps, L::first_ten, false},
    {Damage::unterminated_runlist, "unterminated_runlist",
     "[WARN] Record %llu: runlist of attribute 0x%x is damaged (no terminator)\n", keeps, L::every, false},
    {Damage::malformed_attributes, "malformed_attributes",
     "[WARN] Record %llu: malformed attribute list; record left unchanged\n", keeps, L::every, false},
    {Damage::malformed_attributes_left, "malformed_attributes_left",
     "⚠ MFT records with malformed attributes were left unchanged (run chkdsk /f on Windows)\n", keeps, L::every, false},
    {Damage::size_beyond_allocation, "size_beyond_allocation",
     "[WARN] Record %llu: attribute 0x%x claims %llu bytes of data (%llu initialized) in %llu allocated\n", keeps,
     L::every, false},
    {Damage::size_beyond_runs, "size_beyond_runs",
     "[WARN] Record %llu: attribute 0x%x claims %llu bytes, but its runs map only %llu\n", keeps, L::every, false},
    {Damage::pieces_do_not_chain, "pieces_do_not_chain",
     "[WARN] Record %llu: the pieces of attribute 0x%x do not follow each other from its first: the file cannot be "
     "read\n",
     keeps, L::every, false},
    {Damage::list_entry_wrong_record, "list_entry_wrong_record",
     "[WARN] Record %llu: its attribute list places attribute 0x%x in record %llu, %s: the file's attributes are "
     "hidden or read wrongly\n",
     mends, L::every, false},
    {Damage::list_in_extension, "list_in_extension",
     "[WARN] Record %llu: an extension record of record %llu has an attribute list of its own\n", keeps, L::every, false},
    {Damage::list_size, "list_size", "[WARN] Record %llu: its attribute list claims %llu bytes, more than its runs hold\n",
     keeps, L::every, false},
    {Damage::list_unreadable, "list_unreadable", "[WARN] Record %llu: its attribute list cannot be read\n", keeps,
     L::every, false},
    {Damage::list_damaged, "list_damaged", "[WARN] Record %llu: its attribute list is damaged at byte %llu\n", keeps,
     L::every, false},
    {Damage::shared_short_name, "shared_short_name",
     "[WARN] Records %llu and %llu carry one short name in folder %llu: Windows opens only one of them\n", keeps,
     L::every, false},
    {Damage::entry_leads_to_its_folder, "entry_leads_to_its_folder",
     "[WARN] Folder %llu: its entry \"%s\" leads to the folder itself: its tree has no end\n", mends, L::every, false},
    {Damage::entry_name_disputed, "entry_name_disputed",
     "[WARN] Folder %llu: its entry \"%s\" leads to record %llu, whose own name there differs and has no entry: one of "
     "the two names is damaged\n",
     keeps, L::every, false},
    {Damage::entry_without_name, "entry_without_name",
     "[WARN] Folder %llu: its entry \"%s\" leads to record %llu, which carries no such name there\n", mends, L::every,
     false},
    {Damage::name_without_entry, "name_without_entry",
     "[WARN] Record %llu carries the name \"%s\" in folder %llu, but no entry of the folder leads to it\n", mends,
     L::every, false},
    {Damage::broken_root_chain, "broken_root_chain",
     "[WARN] Record %llu: the entry chain of its index root is broken: the names in it are hidden\n", keeps, L::every,
     false},
    {Damage::broken_block_chain, "broken_block_chain",
     "[WARN] Record %llu: the entry chain of index block %llu is broken: the names in it are hidden\n", keeps, L::every,
     false},
    {Damage::index_size, "index_size",
     "[WARN] Record %llu: the index allocation's data size %llu is larger than its allocated size %llu\n", keeps,
     L::every, false},
    {Damage::index_block_elsewhere, "index_block_elsewhere",
     "[WARN] Record %llu: index block %llu holds the block of VCN %llu: the names of its own place are hidden\n", mends,
     L::every, false},
    {Damage::damaged_index_block, "damaged_index_block",
     "[WARN] Record %llu: index block %llu is damaged: the names in it are hidden\n", keeps, L::every, false},
    {Damage::stale_index_entries, "stale_index_entries",
     "DRY RUN: Would remove index entries pointing to free MFT records from record %llu\n", mends, L::every, false},
    {Damage::orphaned_unallocated, "orphaned_unallocated",
     "[WARN] Record %llu: in use but free in the $MFT bitmap, and its folder is gone: kept as an orphan\n", keeps,
     L::every, false},
    {Damage::undecided_record, "undecided_record",
     "[WARN] Record %llu: in use but free in the $MFT bitmap, and no record proves where it belongs: left as it is\n",
     keeps, L::every, false},
    {Damage::stale_record_kept, "stale_record_kept", "[WARN] Record %llu: stale record kept (the scan met damage)\n",
     keeps, L::every, false},
    {Damage::orphan_file, "orphan_file", "[WARN] Record %llu: Orphan file (Parent %llu invalid/free)\n", mends,
     L::verbose_only, false},
    {Damage::orphan_kept, "orphan_kept",
     "[WARN] Record %llu: orphan file kept (parent %llu missing); run chkdsk /f on Windows to relink it\n", keeps,
     L::every, false},
    {Damage::orphan_not_reattached, "orphan_not_reattached",
     "[WARN] Record %llu: Failed to reattach orphan to root; skipping delete in aggressive mode\n", keeps,
     L::verbose_only, false},
    {Damage::zeroed_record, "zeroed_record", "[WARN] Record %llu: all zeros, though the $MFT bitmap says it is in use%s\n",
     mends, L::every, false},
    {Damage::mft_bitmap_unreadable, "mft_bitmap_unreadable",
     "[WARN] Failed to read $MFT bitmap, continuing without bitmap consistency checks.\n", keeps, L::every, false},
    {Damage::mft_bitmap_update, "mft_bitmap_update", "DRY RUN: Would update MFT Bitmap\n", mends, L::every, false},
    {Damage::cross_link_with_mft, "cross_link_with_mft",
     "[WARN] Cluster %llu is claimed twice, by record %llu (%s) and the $MFT\n", keeps, L::every, false},
    {Damage::cross_link, "cross_link", "[WARN] Cluster %llu is claimed twice, by record %llu (%s) and record %llu (%s)\n",
     keeps, L::every, false},
    {Damage::short_volume_bitmap, "short_volume_bitmap",
     "❌ Volume $Bitmap holds %llu bytes, but the volume's %llu clusters need %llu (run chkdsk /f on Windows)\n", keeps,
     L::every, false},
    {Damage::unreadable_volume_bitmap, "unreadable_volume_bitmap",
     "[WARN] Failed to read volume $Bitmap, skipping bitmap verification.\n", keeps, L::every, false},
    {Damage::volume_bitmap_mismatch, "volume_bitmap_mismatch",
     "❌ Bitmap mismatch! %llu clusters in use are marked free (first: LCN %llu).\n", mends, L::every, false},
    {Damage::start_record_corrupt, "start_record_corrupt", "⚠ MFT Record %d is corrupt, but Mirror is valid.\n", mends,
     L::every, false},
    {Damage::start_both_corrupt, "start_both_corrupt", "❌ Both MFT and Mirror Record %d are corrupt! Critical failure.\n",
     keeps, L::every, false},
    {Damage::start_mirror_corrupt, "start_mirror_corrupt", "⚠ Mirror Record %d is corrupt, but MFT is valid.\n", mends,
     L::every, false},
    {Damage::start_record_contradicts, "start_record_contradicts",
     "❌ MFT Record %d contradicts the boot sector or itself: Mirror Record %d is left as it is\n", keeps, L::every,
     false},
    {Damage::start_records_differ, "start_records_differ", "⚠ MFT Record %d differs from Mirror (both valid signatures).\n",
     mends, L::every, false},
    {Damage::mirror_source_damaged, "mirror_source_damaged",
     "[WARN] MFT record %u is damaged: MFTMirr record %u is left as it is\n", keeps, L::every, false},
    {Damage::mirror_source_unreadable, "mirror_source_unreadable", "[WARN] Failed to read MFT record %u for mirror check\n",
     keeps, L::verbose_only, false},
    {Damage::mirror_copy_unreadable, "mirror_copy_unreadable", "[WARN] Failed to read MFTMirr record %u\n", mends,
     L::verbose_only, false},
    {Damage::mirror_mismatch, "mirror_mismatch", "[WARN] MFTMirr mismatch at record %u (use --fix-mft to repair)\n",
     mends, L::verbose_only, false},
    {Damage::boot_primary_invalid, "boot_primary_invalid",
     "⚠ Primary Boot Sector has invalid NTFS signature.\n", mends, L::every, false},
    {Damage::boot_both_invalid, "boot_both_invalid",
     "❌ Critical: Both Primary and Backup Boot Sectors are invalid.\n", keeps, L::every, false},
    {Damage::boot_backup_missing, "boot_backup_missing",
     "⚠ Backup Boot Sector is corrupt/missing.\n", mends, L::every, false},
    {Damage::boot_mft_location, "boot_mft_location", "Warning: MFT location issues detected\n", keeps, L::every, false},
    {Damage::boot_clusters_beyond_device, "boot_clusters_beyond_device",
     "Error: the boot sector counts %llu clusters, the device holds only %llu: bitmap not checked\n",
     keeps, L::every, false},
    {Damage::logfile_record_unreadable, "logfile_record_unreadable",
     "[WARN] Failed to read $LogFile MFT record\n", keeps, L::every, false},
    {Damage::logfile_no_data, "logfile_no_data",
     "[WARN] $LogFile $DATA attribute not found or not non-resident\n", keeps, L::every, false},
    {Damage::logfile_too_small, "logfile_too_small",
     "[WARN] $LogFile size too small, skipping replay\n", keeps, L::every, false},
    {Damage::logfile_header_unreadable, "logfile_header_unreadable",
     "[WARN] Failed to read $LogFile header\n", keeps, L::every, false},
    {Damage::logfile_no_restart_page, "logfile_no_restart_page",
     "[WARN] $LogFile restart page not found; skipping replay\n", keeps, L::every, false},
    {Damage::logfile_system_page_size, "logfile_system_page_size",
     "[WARN] Unsupported $LogFile system page size\n", keeps, L::every, false},
    {Damage::logfile_restart_unreadable, "logfile_restart_unreadable",
     "[WARN] Failed to read $LogFile restart pages\n", keeps, L::every, false},
    {Damage::logfile_no_valid_restart_page, "logfile_no_valid_restart_page",
     "[WARN] No valid $LogFile restart page found\n", keeps, L::every, false},
    {Damage::logfile_restart_area_length, "logfile_restart_area_length",
     "[WARN] Invalid restart area length\n", keeps, L::every, false},
    {Damage::logfile_client_array, "logfile_client_array",
     "[WARN] Invalid client array offset\n", keeps, L::every, false},
    {Damage::logfile_log_page_size, "logfile_log_page_size",
     "[WARN] Unsupported $LogFile log page size (%u bytes)\n", keeps, L::every, false},
    {Damage::logfile_too_small_for_records, "logfile_too_small_for_records",
     "[WARN] $LogFile too small for log records\n", keeps, L::every, false},
    {Damage::logfile_no_record_pages, "logfile_no_record_pages",
     "[WARN] $LogFile has no record pages\n", keeps, L::every, false},
    {Damage::logfile_damage_skipped, "logfile_damage_skipped",
     "⚠ $LogFile damage skipped, never applied: %llu torn pages, %llu records with bad LSNs, %llu over-long records, "
     "%llu looping undo chains\n", keeps, L::every, false},
    {Damage::logfile_not_replayed, "logfile_not_replayed",
     "[WARN] $LogFile was not replayed completely (%llu operations failed): it is not cleared.\n",
     keeps, L::every, false},
    {Damage::logfile_redo_failed, "logfile_redo_failed",
     "[WARN] Redo op 0x%x failed (LSN %llu)\n", keeps, L::verbose_only, false},
    {Damage::logfile_undo_failed, "logfile_undo_failed",
     "[WARN] Undo op 0x%x failed (LSN %llu)\n", keeps, L::verbose_only, false},
    {Damage::logfile_patch_beyond_record, "logfile_patch_beyond_record",
     "[WARN] Log replay: MFT patch exceeds record size (op=0x%x)\n", keeps, L::verbose_only, false},
    {Damage::journal_to_replay, "journal_to_replay",
     "DRY RUN: Would clear $LogFile after replay.\n", mends, L::verbose_only, false},
    {Damage::self_located_mft, "self_located_mft",
     "⚠ Self-located MFT segment detected (Windows XP bug)!\n", mends, L::every, false},
    {Damage::self_located_record0_unreadable, "self_located_record0_unreadable",
     "[WARN] Failed to read MFT record 0\n", keeps, L::every, false},
    {Damage::self_located_record0_invalid, "self_located_record0_invalid",
     "[WARN] MFT record 0 is invalid\n", keeps, L::every, false},
    {Damage::self_located_list_too_large, "self_located_list_too_large",
     "[WARN] Attribute list too large.\n", keeps, L::every, false},
    {Damage::self_located_list_unreadable, "self_located_list_unreadable",
     "[WARN] Failed to read attribute list.\n", keeps, L::every, false},
    {Damage::self_located_continuation_unreadable, "self_located_continuation_unreadable",
     "[WARN] Failed to read MFT continuation record %llu\n", keeps, L::every, false},
    {Damage::self_located_continuation_invalid, "self_located_continuation_invalid",
     "[WARN] MFT continuation record is invalid\n", keeps, L::every, false},
    {Damage::self_located_record15_unreadable, "self_located_record15_unreadable",
     "[WARN] Failed to read MFT record 15\n", keeps, L::every, false},
    {Damage::self_located_no_swap, "self_located_no_swap",
     "[WARN] MFT record 15 is not available for swap.\n", keeps, L::every, false},
    {Damage::upcase_record_unreadable, "upcase_record_unreadable",
     "[WARN] Failed to read $UpCase MFT record\n", keeps, L::every, false},
    {Damage::upcase_no_data, "upcase_no_data", "[WARN] $UpCase $DATA attribute not found\n", keeps, L::every, false},
    {Damage::upcase_size, "upcase_size", "[WARN] Invalid $UpCase data size: %llu\n", keeps, L::every, false},
    {Damage::upcase_unreadable, "upcase_unreadable", "[WARN] Failed to read $UpCase data\n", keeps, L::every, false},
    {Damage::upcase_entry_wrong, "upcase_entry_wrong",
     "[WARN] $UpCase corrupted at 0x%04X: expected 0x%04X, got 0x%04X\n", mends, L::verbose_only, false},
    {Damage::upcase_corrupted, "upcase_corrupted", "⚠ $UpCase file is corrupted.\n", mends, L::every, false},
    {Damage::orphaned_security_descriptors, "orphaned_security_descriptors",
     "  Potentially orphaned security descriptors: %llu\n", mends, L::every, false},
    {Damage::secure_unreadable, "secure_unreadable",
     "[WARN] Cannot read $Secure file (MFT record 9)\n", keeps, L::every, false},
    {Damage::secure_unreadable_in_census, "secure_unreadable_in_census",
     "[ERROR] Cannot read $Secure\n", keeps, L::every, false},
    {Damage::secure_without_sds, "secure_without_sds",
     "  [WARN] Cannot find $SDS stream in $Secure\n", keeps, L::every, false},
    {Damage::orphans_to_link, "orphans_to_link",
     "\n  DRY RUN: Would recover %llu orphan files to lost+found/root directory\n", mends, L::every, false},
    {Damage::orphans_not_recovered, "orphans_not_recovered",
     "\n  ⚠️  Some orphans could not be recovered.\n", keeps, L::every, false},
    {Damage::lost_found_without_mft_bitmap, "lost_found_without_mft_bitmap",
     "[ERROR] Cannot find $MFT bitmap\n", keeps, L::every, false},
    {Damage::rebuilt_bitmap_short, "rebuilt_bitmap_short",
     "  ✗ $Bitmap holds %llu bytes, but the volume's %llu clusters need %llu\n", keeps, L::every, false},
    {Damage::rebuilt_bitmap_unsure, "rebuilt_bitmap_unsure",
     "  ⚠ %llu MFT records unreadable, %llu records in use but free in the $MFT bitmap: no cluster is freed\n",
     keeps, L::every, false},
    {Damage::rebuilt_bitmap_mismatch, "rebuilt_bitmap_mismatch",
     "  DRY RUN: Would fix %llu bitmap mismatches\n", mends, L::every, false},
    {Damage::rebuilt_bitmap_without_data, "rebuilt_bitmap_without_data",
     "[ERROR] Cannot find $Bitmap data attribute\n", keeps, L::every, false},
    {Damage::sparse_size_beyond_allocation, "sparse_size_beyond_allocation",
     "  [WARN] MFT %llu: data_size (%llu) > alloc_size (%llu)\n", mends, L::verbose_only, false},
    {Damage::sparse_compressed_beyond_allocation, "sparse_compressed_beyond_allocation",
     "  [WARN] MFT %llu: compressed_size (%llu) > alloc_size (%llu)\n", keeps, L::verbose_only, false},
    {Damage::sparse_runlist, "sparse_runlist", nullptr, keeps, L::own_lines, false},
    {Damage::root_record_invalid, "root_record_invalid",
     "Error: Invalid MFT record signature for Root Directory\n", keeps, L::every, false},
    {Damage::root_not_a_directory, "root_not_a_directory",
     "Error: Root Directory record is not marked as a directory!\n", keeps, L::every, false},
    {Damage::root_index_type, "root_index_type",
     "Error: Index Root attribute has invalid type (expected AT_FILE_NAME)\n", keeps, L::every, false},
    {Damage::root_malformed_attribute, "root_malformed_attribute",
     "Error: Root Directory record has a malformed attribute\n", keeps, L::every, false},
    {Damage::root_without_index_root, "root_without_index_root",
     "Error: Root Directory has no Index Root attribute\n", keeps, L::every, false},
    {Damage::volume_record_invalid, "volume_record_invalid",
     "Error: Invalid MFT record signature for $Volume\n", keeps, L::every, false},
    {Damage::volume_information_missing, "volume_information_missing",
     "Error: $Volume has no valid $VOLUME_INFORMATION attribute\n", keeps, L::every, false},
    {Damage::volume_dirty, "volume_dirty", "Volume is marked as DIRTY.\n", mends, L::every, false},
    {Damage::unreadable_metadata, "unreadable_metadata", nullptr, keeps, L::own_lines, false},
    {Damage::read_back_fault, "read_back_fault", nullptr, keeps, L::own_lines, false},
    {Damage::failed_write, "failed_write", "[ERR] Failed to write fixed record %llu\n", keeps, L::every, true},
    {Damage::failed_index_root_write, "failed_index_root_write", "[WARN] Failed to write repaired INDEX_ROOT for record %llu\n",
     keeps, L::every, true},
    {Damage::failed_index_block_write, "failed_index_block_write", "[WARN] Failed to write INDEX_BLOCK for record %llu\n",
     keeps, L::every, true},
    {Damage::failed_index_bitmap_write, "failed_index_bitmap_write", "[WARN] Failed to update $I30 bitmap for record %llu\n",
     keeps, L::every, true},
    {Damage::failed_list_write, "failed_list_write", "[WARN] Record %llu: failed to write its attribute list\n", keeps,
     L::every, true},
    {Damage::failed_mirror_write, "failed_mirror_write", "[WARN] Failed to update MFTMirr record %u\n", keeps, L::every,
     true},
    {Damage::failed_mirror_restore, "failed_mirror_restore", "[WARN] Failed to write MFTMirr record %u\n", keeps,
     L::every, true},
    {Damage::failed_start_record_write, "failed_start_record_write", "Error writing to MFT\n", keeps, L::every, true},
    {Damage::failed_start_mirror_write, "failed_start_mirror_write", "Error writing to Mirror\n", keeps, L::every, true},
    {Damage::failed_entry_write, "failed_entry_write", nullptr, keeps, L::own_lines, true},
};
// Guards against a row too few or too many. The order check alone would accept a table whose last
// row was left out, since the remaining rows still sit at their own places, and a lookup of the
// missing kind would then read past the array.
static_assert(std::size(kinds) == damage_kind_count, "every kind of damage has one entry");

// Compares the damage value in each row with the row's position. If the rows of not_a_record (1)
// and torn_record (2) changed places, kinds[1] would hold the value 2 and the answer would be
// false. It is constexpr so that the check below can run it while compiling.
constexpr bool in_order() {
  for (size_t i = 0; i < std::size(kinds); ++i)
    if (static_cast<size_t>(kinds[i].damage) != i) return false;
  return true;
}
// The size check alone would pass with two rows swapped, and each of the two kinds would then be
// told in the other's words and under the other's printing rule. Here that stops the build
// instead.
static_assert(in_order(), "the table is indexed by its kinds");

// The state of one run, with one slot per kind in each array. verbose is kept with the counts
// because report_damage needs both to decide on a line; it affects what is printed, not what is
// counted.
struct Tally {
  // Two counts are kept rather than one balance, because damage_found needs the full number even
  // after repairs, while damage_left needs the difference. The empty braces zero every slot, and
  // begin_damage_tally relies on that for its reset.
  std::array<uint64_t, damage_kind_count> found{}, mended{};
  // When false, first_ten kinds stop after ten lines and verbose_only kinds print nothing; true
  // lifts both limits. Kinds of own_lines stay silent either way.
  bool verbose = false;
};
// The one tally shared by the reporting, counting and summing functions below. Static storage
// makes it all zeros and not verbose even before the first begin_damage_tally. Its counters are
// plain integers without a lock, so calls must not run in several threads at once.
Tally damage_tally;

// A scoped enum does not turn into an integer by itself, hence the cast. No bounds are checked, so
// d must be a real kind: Damage::count is one past the last slot. Code that uses count to mean "no
// finding", as check_node_names does, has to test for it before calling in here.
size_t index_of(Damage d) { return static_cast<size_t>(d); }

}  // namespace

// The reference points into the constant table, so it stays valid for the whole program and a
// caller may keep it.
const DamageKind& damage_kind(Damage d) { return kinds[index_of(d)]; }

// Belongs before the first report of a run. Called later, it would wipe the counts already taken,
// and damage_found and failed_writes would answer as if nothing had happened until then. The
// verbose setting likewise affects only the reports made after it.
void begin_damage_tally(bool verbose) {
  // The whole struct is replaced first, which also puts verbose back to false; setting verbose
  // before this line would lose it.
  damage_tally = Tally{};
  damage_tally.verbose = verbose;
}

// Counts first and decides about printing afterwards, so a finding whose line is held back still
// enters the totals. The format is picked at run time, so the compiler cannot check the arguments
// against it: they must match the kind's conversions in number, order and type, which is why
// callers cast 64-bit values to unsigned long long for %llu. A kind whose words hold no conversion
// is reported with d alone.
void report_damage(Damage d, ...) {
  const DamageKind& kind = damage_kind(d);
  // The post-increment hands back the count from before this finding, 0 for the first one, and the
  // first_ten case depends on that older value. The slot is already raised when the function
  // returns early.
  const uint64_t earlier = damage_tally.found[index_of(d)]++;
  // A null format must not reach vprintf, so a kind without words starts as untold. The cases
  // below can only turn told off, never on.
  bool told = kind.words != nullptr;
  // Each value of DamageLines has its own case and there is no default, so a compiler that warns
  // about unhandled enumerators will point here when a new rule is added.
  switch (kind.lines) {
    case DamageLines::every: break;
    // Values 0 to 9 print, so the tenth finding gives the last line and the eleventh, with earlier
    // at 10, is silent. The limit holds per kind over the whole run, not per record. Amounts added
    // through count_damage use it up as well: after count_damage(d, 8) on a fresh tally, only two
    // more reports print.
    case DamageLines::first_ten: told = told && (damage_tally.verbose || earlier < 10); break;
    case DamageLines::verbose_only: told = told && damage_tally.verbose; break;
    // The table gives these kinds no words, so told is already false; this case keeps them silent
    // even if such a row is given words later, which would otherwise tell the damage twice.
    case DamageLines::own_lines: told = false; break;
  }
  // Leaving before va_start means that this path has no argument list to close.
  if (!told) return;
  va_list arguments;
  // The list starts right after d, the last named parameter. vprintf uses it up, so printing the
  // same arguments a second time would need a va_copy made beforehand, and va_end has to follow in
  // this same function.
  va_start(arguments, d);
  vprintf(kind.words, arguments);
  va_end(arguments);
}

// Adds to the same slot as report_damage but prints nothing, whatever the kind's rule. Use one of
// the two for a finding, not both, or it is counted twice. A how_many of zero changes nothing.
void count_damage(Damage d, uint64_t how_many) { damage_tally.found[index_of(d)] += how_many; }

// Leaves the found count alone and does not check that d was counted before; a surplus here is
// ignored by damage_left. Pass the same kind that was reported, because mending under another kind
// would leave the first one standing as damage left.
void damage_mended(Damage d, uint64_t how_many) { damage_tally.mended[index_of(d)] += how_many; }

// Answers for one kind, with mended findings still included. The failed_write flag plays no part
// here, so asking for a failed-write kind gives its count, although the overload without arguments
// leaves such kinds out.
uint64_t damage_found(Damage d) { return damage_tally.found[index_of(d)]; }

// With 3 of orphan_file, 2 of zeroed_record and 1 of failed_write counted, the answer is 5.
// Mending all three orphans would not change it; damage_left is the figure that goes down.
uint64_t damage_found() {
  uint64_t sum = 0;
  // One index serves the table and the tally alike, which works only because the static checks
  // above tie row i to the Damage value i.
  for (size_t i = 0; i < damage_kind_count; ++i)
    if (!kinds[i].failed_write) sum += damage_tally.found[i];
  return sum;
}

// Takes the difference kind by kind, not between two totals, so surplus mending in one kind cannot
// hide damage in another. With orphan_file found 2 and mended 3, and zeroed_record found 4 and
// mended 1, the answer is 3; subtracting the sums would give 2. Testing found > mended first also
// keeps the unsigned subtraction from wrapping round to a huge number.
uint64_t damage_left() {
  uint64_t sum = 0;
  for (size_t i = 0; i < damage_kind_count; ++i)
    if (!kinds[i].failed_write && damage_tally.found[i] > damage_tally.mended[i]) sum += damage_tally.found[i] - damage_tally.mended[i];
  return sum;
}

// The counterpart of damage_found(): each kind falls into exactly one of the two sums, by its
// flag. A failed write is therefore neither damage found nor damage left, and a caller has to ask
// for it separately. failed_entry_write is included although it prints no words here.
uint64_t failed_writes() {
  uint64_t sum = 0;
  for (size_t i = 0; i < damage_kind_count; ++i)
    if (kinds[i].failed_write) sum += damage_tally.found[i];
  return sum;
}

}  // namespace ntfsmend
