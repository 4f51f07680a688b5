/*
 * Brings the volume up to date from its log and then empties the log. It loads the geometry and
 * the log's MFT record, validates the restart pages, and clears a log marked clean at once;
 * otherwise it hands the record pages to walk_log and judges the outcome from the counters that
 * come back. Each stage bounds the sizes the next one uses, so their order matters. The log is
 * cleared last, because until then it is the only account of the work still owed. The attribute
 * pointer, the page reader and the restart area all borrow from buffers local to replay_logfile.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/log_operations.hpp"
#include "guest/ntfsmend/logfile_pages.hpp"
#include "guest/ntfsmend/logfile_walk.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phase_volume.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {
namespace {

constexpr uint64_t logfile_record = 2;
// As the head of the restart area's list of clients in use, this value means that no client has
// the log open.
constexpr uint16_t no_client = 0xFFFF;
constexpr uint16_t restart_volume_clean = 0x0002;

// The context handed to read_log_page. It borrows the volume and the attribute, and its page_size
// stays 0 until the log page size has been worked out.
struct LogReader {
  int device;
  const VolumeGeometry& volume;
  const uint8_t* attr;
  uint32_t page_size;
};

bool read_log_page(void* context, uint64_t offset, uint8_t* page) {
  auto* r = static_cast<LogReader*>(context);
  int got = read_attribute_content_at(r->device, r->volume.boot, r->attr, offset, page, r->page_size, r->volume.clusters,
                                      false);
  if (got < 64) return false;
  // The tail of a short read is zeroed so that the fixup works on defined bytes instead of remains
  // of the page read before.
  if (static_cast<uint32_t>(got) < r->page_size) std::memset(page + got, 0, r->page_size - static_cast<uint32_t>(got));
  return post_read_fixup(page, r->page_size, false) == 0;
}

int clear_log(int device, const RepairOptions& o, const VolumeGeometry& v, const uint8_t* attr) {
  return fill_attribute_pattern(device, v.boot, attr, v.clusters, o.verbose);
}

}  // namespace

// Returns 0 when nothing is left to do, 1 when a dry run found a log to replay, and -1 when the
// replay could not be started or completed.
int replay_logfile(int device, const RepairOptions& o) {
  VolumeGeometry v{};
  MftRuns runs;
  const PhaseVolumeMessages messages{"Error: Cannot read boot sector for $LogFile replay",
                                      "Error: Invalid NTFS boot sector, skipping $LogFile replay",
                                      "Error: Invalid NTFS geometry, skipping $LogFile replay",
                                      "[WARN] Cannot read MFT runlist; skipping $LogFile replay"};
  if (!load_phase_volume(device, o.verbose, messages, &v, &runs)) return -1;
  std::vector<uint8_t> record(v.record_size);
  if (read_mft_record(device, v.boot, runs, logfile_record, v.record_size, record.data(), o.verbose) != 0) {
    report_damage(Damage::logfile_record_unreadable);
    return -1;
  }
  // Points into record, which therefore has to stay alive and unchanged until the log has been
  // cleared.
  const uint8_t* attr = find_attribute(record.data(), v.record_size, attr_data, true, 0);
  if (!attr) {
    report_damage(Damage::logfile_no_data);
    return -1;
  }
  // Pages past what the runs map cannot be read: a larger size is damage, not pages to walk.
  const uint64_t log_size = std::min(attr_data_size(attr), attribute_mapped_bytes(v.boot, attr));
  if (log_size < 512) {
    report_damage(Damage::logfile_too_small);
    return -1;
  }
  uint8_t first[512];
  if (read_attribute_value(device, v.boot, attr, first, sizeof first, v.clusters, o.verbose) != 512) {
    report_damage(Damage::logfile_header_unreadable);
    return -1;
  }
  // All ones where the signature belongs marks a log with no content, so there is nothing to
  // replay or clear.
  if (get_u32(first) == 0xFFFFFFFF) {
    if (o.verbose) printf("$LogFile is empty.\n");
    return 0;
  }
  if (std::memcmp(first, "RSTR", 4) != 0 && std::memcmp(first, "CHKD", 4) != 0) {
    report_damage(Damage::logfile_no_restart_page);
    return -1;
  }
  const uint32_t system_page = get_u32(first + 16);
  // The size comes from disk and decides the allocation below, so it is limited before use. The
  // power of two test works because 4096 & 4095 is 0 while 5000 & 4999 is not.
  if (system_page < restart_page_min || (system_page & (system_page - 1)) != 0 || system_page > max_log_page_bytes) {
    report_damage(Damage::logfile_system_page_size);
    return -1;
  }
  const uint64_t wanted = std::min<uint64_t>(2ull * system_page, log_size);
  std::vector<uint8_t> restart(wanted);
  int got = read_attribute_content_at(device, v.boot, attr, 0, restart.data(), wanted, v.clusters, o.verbose);
  // One whole restart page is enough to go on. With a system page of 4096, 4096 bytes let
  // pick_restart_page examine the first copy alone, and 8192 let it compare both.
  if (got < static_cast<int>(system_page)) {
    report_damage(Damage::logfile_restart_unreadable);
    return -1;
  }
  RestartArea restart_area;
  switch (pick_restart_page(restart.data(), static_cast<uint32_t>(got), system_page, &restart_area)) {
    case RestartPick::no_valid_page: report_damage(Damage::logfile_no_valid_restart_page); return -1;
    case RestartPick::bad_area_length: report_damage(Damage::logfile_restart_area_length); return -1;
    case RestartPick::bad_client_array: report_damage(Damage::logfile_client_array); return -1;
    case RestartPick::ok: break;
  }
  const uint8_t* chosen = restart_area.page;
  const uint8_t* area = restart_area.area;
  // Either sign, no client in use or the clean flag, means that no logged work is pending, so the
  // record pages are not walked at all.
  if (get_u16(area + 12) == no_client || (get_u16(area + 14) & restart_volume_clean)) {
    if (o.dry_run) {
      if (o.verbose) printf("DRY RUN: Would clear $LogFile (clean).\n");
      return 0;
    }
    if (clear_log(device, o, v, attr) != 0) {
      printf("[WARN] Failed to clear $LogFile contents.\n");
      return -1;
    }
    if (o.verbose) printf("[FIX] Cleared $LogFile contents (clean).\n");
    return 0;
  }

  LogReader reader{device, v, attr, 0};
  LogWalkSetup setup{};
  switch (log_walk_setup(restart_area, system_page, log_size, &setup)) {
    case LogSetup::unsupported_page_size:
      report_damage(Damage::logfile_log_page_size, get_u32(chosen + 20));
      return -1;
    case LogSetup::too_small: report_damage(Damage::logfile_too_small_for_records); return -1;
    case LogSetup::no_record_pages: report_damage(Damage::logfile_no_record_pages); return -1;
    case LogSetup::ok: break;
  }
  // Must be set before walk_log, whose page reads all go through this reader; with a size of 0
  // each of them would be refused as too short.
  reader.page_size = setup.geometry.page_size;
  LogWalkOutcome replay;
  walk_log(LogTarget{device, o, v, runs}, read_log_page, &reader, setup, &replay);

  const LogDamage& d = replay.damage;
  const LogTables& t = replay.tables;
  printf("  $LogFile: %llu logged operations %s, %llu already on disk, %llu reported and not applied (only "
         "in-place updates are replayed)\n",
         static_cast<unsigned long long>(t.redone), o.dry_run ? "would be redone" : "redone",
         static_cast<unsigned long long>(t.current), static_cast<unsigned long long>(t.reported));
  // Any of these means that part of the log was passed over, so the tables may lack operations
  // even when each one that was tried succeeded.
  const bool damaged = d.torn_pages != 0 || d.bad_lsns != 0 || d.long_records != 0 || d.loops != 0;
  if (damaged)
    report_damage(Damage::logfile_damage_skipped, static_cast<unsigned long long>(d.torn_pages),
                  static_cast<unsigned long long>(d.bad_lsns), static_cast<unsigned long long>(d.long_records),
                  static_cast<unsigned long long>(d.loops));
  if (damaged || t.failed != 0) {
    // Only a complete replay may empty the log: what is left in it is Windows' to redo.
    report_damage(Damage::logfile_not_replayed, static_cast<unsigned long long>(t.failed));
    return -1;
  }
  // Comes after the damage test, so a dry run of a damaged log returns -1 and not 1.
  if (o.dry_run) {
    report_damage(Damage::journal_to_replay);
    return 1;
  }
  if (clear_log(device, o, v, attr) != 0) {
    printf("[WARN] Replay done, but failed to clear $LogFile contents.\n");
    return -1;
  }
  if (o.verbose) printf("[FIX] Replayed and cleared $LogFile.\n");
  return 0;
}

}  // namespace ntfsmend
