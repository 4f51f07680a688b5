#include "guest/ntfsmend/run.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "guest/ntfsmend/boot_sector.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/mft_allocation.hpp"
#include "guest/ntfsmend/mft_bitmap.hpp"
#include "guest/ntfsmend/mft_read_cache.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/read_back.hpp"
#include "guest/ntfsmend/record_pass.hpp"
#include "guest/ntfsmend/repair_options.hpp"
#include "guest/ntfsmend/undo_journal.hpp"

namespace ntfsmend {
namespace {

enum class RunMode { check, scan, repair };
enum class DirtyBefore { not_set, was_clean, was_dirty };

// What the phases that tell their own findings returned, for the summary's lines; the verdict reads
// the damage registry.
struct RunCounters {
  int boot_issues = 0;
  int mft_issues = 0;
  int index_issues = 0;
  int critical = 0;
  int metadata_failures = 0;
  DirtyBefore dirty_before = DirtyBefore::not_set;
};

void heading(const char* text, int underline) {
  puts(text);
  if (underline > 0) {
    for (int i = 0; i < underline; ++i) putchar('=');
    putchar('\n');
  }
}

void summary_banner() {
  puts("\n===============================================");
  puts("REPAIR SUMMARY");
  puts("===============================================");
}

// Every write of a run stays inside the volume that the boot sector describes: its clusters and its
// backup boot sector, never the bytes that follow it on a larger device.
void bound_writes_to_volume(int fd) {
  uint8_t boot[boot_sector_size];
  uint64_t cluster_end = 0, backup = 0;
  const bool known = read_exact_at(fd, boot, sizeof boot, 0) == static_cast<ssize_t>(sizeof boot) &&
                     is_ntfs_boot_sector(boot);
  const uint64_t bps = known ? boot_bytes_per_sector(boot) : 0;
  if (!known || __builtin_mul_overflow(boot_cluster_count(boot), bps * boot_sectors_per_cluster(boot), &cluster_end) ||
      __builtin_mul_overflow(boot_total_sectors(boot), bps, &backup)) {
    set_volume_write_bounds(0, 0, 0);
    return;
  }
  set_volume_write_bounds(cluster_end, backup, static_cast<uint32_t>(bps));
}

// Phase 1; false when the run must end.
bool boot_sector_phase(int fd, const RepairOptions& o, RunCounters& c) {
  heading("\n1. Boot Sector Analysis", 23);
  int r = check_boot_sectors(fd, o);
  if (r < 0) {
    syslog(LOG_ERR, "Boot sector analysis failed");
    return false;
  }
  // The primary may have been restored from the backup.
  if (!o.dry_run) bound_writes_to_volume(fd);
  syslog(LOG_INFO, "Boot sector analysis complete: issues=%d", r);
  c.boot_issues = r;
  return true;
}

// A repair never frees or keeps a record that no record proves stale or live: when the $MFT holds
// such records the repair is refused before its first write. false after saying why.
bool mft_can_be_settled(int fd) {
  VolumeGeometry v{};
  if (load_volume_geometry(fd, &v, false) != BootLoad::ok) return true;  // phase 1 reports it
  MftRuns runs = collect_mft_runs(fd, v.boot, boot_mft_cluster(v.boot), v.record_size, v.clusters, false);
  MftPass pass;
  if (runs.empty() || !prepare_mft_pass(fd, v, runs, &pass)) return true;  // the phases report it
  AllocationPlan plan(fd, v, runs, pass.records, pass.bitmap);
  plan.settle();
  const auto& undecided = plan.undecided();
  if (undecided.empty()) return true;
  for (size_t i = 0; i < undecided.size() && i < 10; ++i)
    printf("❌ Record %llu is in use but free in the $MFT bitmap, and no record proves where it belongs\n",
           static_cast<unsigned long long>(undecided[i]));
  if (undecided.size() > 10) printf("   ... and %zu more such records\n", undecided.size() - 10);
  puts("⚠ Repair refused: these records can be neither kept nor freed soundly; nothing was changed.");
  puts("   Let Windows check the volume (chkdsk /f).");
  syslog(LOG_ERR, "Repair refused: %zu MFT records cannot be settled", undecided.size());
  return false;
}

// The dirty-flag protocol of a repair, with phase 1 inside it; -1 ends the run, 0 goes on.
int mark_dirty_and_check_boot(int fd, const RepairOptions& o, RunCounters& c) {
  int r = volume_dirty_flag(fd, o, dirty_set);
  if (r == -2 || (r >= 0 && fsync(fd) != 0)) {
    printf("Error: cannot mark the volume dirty; nothing was repaired\n");
    syslog(LOG_ERR, "Cannot set the dirty flag; repair not started");
    return -1;
  }
  if (r >= 0) {
    if (!boot_sector_phase(fd, o, c)) return -1;
    c.dirty_before = r == 1 ? DirtyBefore::was_clean : DirtyBefore::was_dirty;
    return 0;
  }
  // The primary boot sector may be damaged: phase 1 can restore it from the backup first.
  if (!boot_sector_phase(fd, o, c)) return -1;
  r = volume_dirty_flag(fd, o, dirty_set);
  if (r == -2 || (r >= 0 && fsync(fd) != 0)) {
    printf("Error: cannot mark the volume dirty; stopping\n");
    return -1;
  }
  if (r == -1) {
    printf("Error: $Volume is unreadable: the dirty flag cannot be set; nothing repaired\n");
    syslog(LOG_ERR, "$Volume unreadable; repair not started");
    return -1;
  }
  c.dirty_before = r == 1 ? DirtyBefore::was_clean : DirtyBefore::was_dirty;
  return 0;
}

// What a phase's result does to the run: a metadata phase counts -1 as a metadata failure (and says so
// when verbose); a critical one counts any negative result as a critical error (and logs its words).
enum class OnFailure { metadata, critical };

struct PhaseContext {
  const RepairOptions& o;
  RunMode mode;
  RunCounters& c;
  bool dirty_checked = false;
};

// One row of the run: when it runs, its heading (underline 0: none; no heading: nullptr), what it calls,
// and what its failure does.
struct Phase {
  bool (*wanted)(const PhaseContext&);
  const char* heading;
  int underline;
  int (*run)(int fd, PhaseContext&);
  OnFailure on_failure;
  const char* failure_words;  // the verbose line of a metadata phase, the log line of a critical one
};

int dirty_flag_read(int fd, PhaseContext& p) {
  p.dirty_checked = true;
  return volume_dirty_flag(fd, p.o, dirty_read);
}

int mft_analysis(int fd, PhaseContext& p) {
  const int r = compare_mft_start_with_mirror(fd, p.o);
  if (r >= 0) p.c.mft_issues = r;
  return r;
}

int directory_index_analysis(int fd, PhaseContext& p) {
  const int r = check_root_directory(fd, p.o);
  if (r >= 0) p.c.index_issues = r;
  return r;
}

// The free-space scan repairs nothing: the options that would let it are cleared.
int trim_scan(int fd, PhaseContext& p) {
  RepairOptions scan_only = p.o;
  scan_only.fix_mft = scan_only.clear_dirty = scan_only.rebuild_index = scan_only.aggressive = 0;
  return scan_mft(fd, scan_only);
}

template <int (*phase)(int, const RepairOptions&)>
int plain(int fd, PhaseContext& p) {
  return phase(fd, p.o);
}

bool mft_or_aggressive(const PhaseContext& p) { return p.o.fix_mft || p.o.aggressive; }
bool mft(const PhaseContext& p) { return p.o.fix_mft != 0; }

// Phases 2.1 to 5 in their fixed order; the $LogFile replay before them stops the run of its own.
const Phase phases[] = {
    {mft_or_aggressive, "\n2.1 Self-Located MFT Check", 27, plain<check_self_located_mft>, OnFailure::metadata,
     "[INFO] Self-located MFT check completed with issues."},
    {mft_or_aggressive, "\n2.2 $UpCase File Check", 23, plain<check_upcase>, OnFailure::metadata,
     "[INFO] $UpCase check completed with issues."},
    {[](const PhaseContext& p) { return p.o.sd_cleanup != 0; }, "\n2.3 Security Descriptor Cleanup", 32,
     plain<scan_security_descriptors>, OnFailure::metadata, "[INFO] Security descriptor check completed with issues."},
    {[](const PhaseContext& p) { return p.o.sd_cleanup && p.o.fix_mft; }, "\n=== Repairing Security Descriptors ===", 0,
     plain<census_security_ids>, OnFailure::critical, nullptr},
    {[](const PhaseContext& p) { return p.o.recover_orphans != 0; }, "\n2.4 Orphan File Recovery", 25,
     plain<recover_orphans>, OnFailure::metadata, "[INFO] Orphan recovery check completed with issues."},
    {[](const PhaseContext& p) { return p.o.rebuild_bitmap != 0; }, "\n=== Rebuilding Volume Bitmap ===", 0,
     plain<rebuild_volume_bitmap>, OnFailure::critical, "Volume bitmap rebuild/check failed"},
    {[](const PhaseContext& p) { return p.o.fix_sparse != 0; }, "\n=== Checking Sparse Files ===", 0,
     plain<check_sparse_files>, OnFailure::critical, "Sparse file check failed"},
    {mft, "\n3. Master File Table Analysis", 30, mft_analysis, OnFailure::critical, "MFT analysis failed"},
    {mft, "\n3.1 MFT Mirror Verification", 27, plain<verify_mft_mirror>, OnFailure::critical,
     "MFT mirror verification failed"},
    {mft, nullptr, 0, plain<scan_mft>, OnFailure::critical, "MFT scan / volume bitmap verification failed"},
    {[](const PhaseContext& p) { return p.o.fix_mft && p.mode == RunMode::check; }, "\n4. Volume Dirty Flag Check", 26,
     dirty_flag_read, OnFailure::critical, nullptr},
    {[](const PhaseContext& p) { return p.o.rebuild_index != 0; }, "\n4. Directory Index Analysis", 28,
     directory_index_analysis, OnFailure::critical, "Directory index analysis failed"},
    {[](const PhaseContext& p) { return p.mode == RunMode::check && !p.dirty_checked; }, "\n5. Volume Dirty Flag Check",
     26, dirty_flag_read, OnFailure::critical, nullptr},
    {[](const PhaseContext& p) { return p.o.trim && !p.o.fix_mft; }, "\n4. Free Space TRIM (Scan Only)", 32, trim_scan,
     OnFailure::critical, "TRIM scan failed"},
};

// Runs one phase and counts its failure as its row says.
void run_phase(int fd, const Phase& phase, PhaseContext& p) {
  if (phase.heading) heading(phase.heading, phase.underline);
  const int r = phase.run(fd, p);
  if (phase.on_failure == OnFailure::metadata) {
    if (r != -1) return;
    ++p.c.metadata_failures;
    if (p.o.verbose) puts(phase.failure_words);
    return;
  }
  if (r >= 0) return;
  if (phase.failure_words) syslog(LOG_ERR, "%s", phase.failure_words);
  ++p.c.critical;
}

// Phases 2 to 12; -1 when the run stops after a failed $LogFile replay.
int run_phases(int fd, const RepairOptions& o, RunMode mode, RunCounters& c) {
  // The record passes below read the $MFT several times over: read it ahead in large chunks, and in a
  // check, which writes nothing, once for all of them.
  MftReadCacheScope mft_cache(fd, o.dry_run ? MftReadCacheScope::Keep::what_was_read : MftReadCacheScope::Keep::window);
  SharedRecordPassScope shared_pass(fd, o);
  if (o.replay_log) {
    heading("\n2. $LogFile Replay", 19);
    if (replay_logfile(fd, o) == -1) {
      syslog(LOG_ERR, "$LogFile replay failed");
      c.critical = 1;
      if (mode != RunMode::check) {
        puts("\n⚠ $LogFile could not be replayed: no further changes made.");
        puts("   Let Windows check the volume (chkdsk /f).");
        summary_banner();
        printf("⚠ %d operations had critical errors\n", c.critical);
        syslog(LOG_ERR, "NTFS check/repair completed with critical errors=%d", c.critical);
        return -1;
      }
    }
  }
  PhaseContext context{o, mode, c};
  for (const Phase& phase : phases)
    if (phase.wanted(context)) run_phase(fd, phase, context);
  c.critical += static_cast<int>(failed_backup_boot_updates());
  // A check that found damaged metadata must not call the volume clean.
  if (mode != RunMode::repair && c.metadata_failures > 0) count_damage(Damage::unreadable_metadata, c.metadata_failures);
  return 0;
}

// Step 13 of a repair: whether the dirty flag can be cleared; the run's code.
int dirty_flag_decision(int fd, const RepairOptions& o, RunCounters& c) {
  heading("\n6. Volume Dirty Flag", 20);
  if (c.metadata_failures != 0 || damage_left() != 0 || failed_writes() != 0 || c.critical != 0) {
    puts("⚠ Dirty flag left set: run again, or let Windows check the volume (chkdsk /f)");
    return 1;
  }
  if (!o.clear_dirty && c.dirty_before != DirtyBefore::was_clean) {
    puts("Volume was dirty before and stays dirty (no --clear-dirty)");
    return 1;
  }
  // The repair's own lists know only the damage they name: clean is what the volume reads back as.
  if (uint64_t faults = read_back_volume(fd, o.verbose); faults != 0) {
    count_damage(Damage::read_back_fault, faults);
    puts("⚠ Dirty flag left set: run again, or let Windows check the volume (chkdsk /f)");
    return 1;
  }
  if (fsync(fd) != 0) {
    printf("Error: fsync failed: %s; dirty flag left set\n", strerror(errno));
    c.critical = 1;
    return 1;
  }
  if (volume_dirty_flag(fd, o, dirty_clear) < 0) {
    puts("⚠ Failed to clear dirty flag");
    ++c.critical;
    return 1;
  }
  puts("✓ Volume is marked as clean");
  return 0;
}

int summary(const RepairOptions& o, RunMode mode, const RunCounters& c, int decision) {
  summary_banner();
  if (c.critical > 0) {
    printf("⚠ %d operations had critical errors\n", c.critical);
    syslog(LOG_ERR, "NTFS check/repair completed with critical errors=%d", c.critical);
  } else if (damage_found() > 0) {
    puts("⚠ Check completed: filesystem is not clean");
    syslog(LOG_INFO, "NTFS check completed: dirty, issues=%llu", static_cast<unsigned long long>(damage_found()));
  } else {
    puts("✓ All checks completed successfully");
    syslog(LOG_INFO, "NTFS check completed: clean");
  }
  if (c.critical == 0) {
    int found = c.boot_issues + c.mft_issues + c.index_issues;
    const char* how = nullptr;
    if (o.dry_run) {
      if (found > 0) how = "would be repaired";
    } else {
      if (o.fix_mft || o.clear_dirty || o.rebuild_index) puts("✓ Repairs have been applied");
      if (found > 0) how = "repaired";
    }
    if (how) {
      printf("\nIssues found and %s:\n", how);
      if (c.boot_issues != 0) printf("  - Boot sector issues: %d\n", c.boot_issues);
      if (c.mft_issues > 0) printf("  - MFT issues: %d\n", c.mft_issues);
      if (c.index_issues > 0) printf("  - Index issues: %d\n", c.index_issues);
    }
  }
  puts("\nNote: NTFS volumes can benefit from regular maintenance");
  puts("even when they appear healthy. Consider running:");
  if (!o.fix_mft) puts("  --fix-mft       (check MFT consistency)");
  if (!o.rebuild_index) puts("  --rebuild-index (optimize directory structure)");
  if (!o.clear_dirty) puts("  --clear-dirty   (ensure clean volume state)");
  if (!o.aggressive) puts("  --aggressive    (force bitmap/MFT repair)");
  if (c.critical > 0) return -1;
  if (mode == RunMode::repair) return decision;
  return damage_found() > 0 ? 1 : 0;
}

int end_of_run(int fd, bool is_block_device, const RepairOptions& o, int code) {
  if (!o.dry_run) {
    if (fsync(fd) != 0) {
      int e = errno;
      printf("Error: fsync failed on %s: %s\n", o.device, strerror(e));
      syslog(LOG_ERR, "fsync failed on %s: %s", o.device, strerror(e));
      code = -1;
    }
    if (is_block_device) (void)ioctl(fd, BLKFLSBUF, 0);
  }
  close(fd);
  if (undo_file_is_open() && close_undo_file() != 0) code = -1;
  puts("");
  if (code != 0) {
    puts("Repair operation completed with issues");
    if (o.dry_run) syslog(LOG_INFO, "ntfsmend dry-run result: dirty (code=%d)", code);
    return code == -1 ? 8 : code;
  }
  puts("Repair operation completed successfully");
  if (o.dry_run) syslog(LOG_INFO, "ntfsmend dry-run result: clean");
  return 0;
}

void print_options_line(const RepairOptions& o) {
  printf("Options: ");
  if (o.force) printf("force ");
  if (o.quick) printf("quick-check ");
  if (o.repair) printf("repair ");
  if (o.auto_repair) printf("auto-repair ");
  if (o.assume_yes) printf("assume-yes ");
  if (o.fix_mft) printf("fix-mft ");
  if (o.clear_dirty) printf("clear-dirty ");
  if (o.rebuild_index) printf("rebuild-index ");
  if (o.aggressive) printf("aggressive ");
  if (o.dry_run) printf("dry-run ");
  printf("\n");
}

}  // namespace

int run_ntfsmend(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  openlog("repair_qvfs_ntfs", LOG_CONS | LOG_PID, LOG_USER);
  syslog(LOG_INFO, "repair_qvfs_ntfs started with %d arguments", argc);
  for (int i = 0; i < argc; ++i) syslog(LOG_INFO, "  argv[%d] = '%s'", i, argv[i]);

  RepairOptions o{};
  if (parse_options(argc, argv, &o) != 0) {
    syslog(LOG_ERR, "Argument parsing failed");
    return 8;
  }
  if (o.help) {
    print_usage();
    return 0;
  }
  puts("NTFS Enhanced Repair Tool");
  printf("Device: %s\n", o.device);
  if (o.verbose) print_options_line(o);

  RunMode mode = o.dry_run ? RunMode::check : any_repair_option(o) ? RunMode::repair : RunMode::scan;
  struct stat st {};
  bool is_block_device = stat(o.device, &st) == 0 && S_ISBLK(st.st_mode);
  // Checks and scans only read; a rollback or a repair writes.
  bool read_only = !o.undo && mode != RunMode::repair;
  int flags = O_CLOEXEC | (read_only ? O_RDONLY : O_RDWR) | (!read_only && is_block_device ? O_EXCL : 0);
  int fd = open(o.device, flags);
  if (fd < 0) {
    int e = errno;
    printf("Error: Cannot open %s: %s\n", o.device, strerror(e));
    puts("Note: This tool requires root privileges");
    printf("Try: sudo %s %s [options]\n", argv[0], o.device);
    syslog(LOG_ERR, "Cannot open device %s: %s", o.device, strerror(e));
    return 8;
  }
  set_device_write_limit(read_only ? 0 : static_cast<long long>(lseek(fd, 0, SEEK_END)));

  if (o.undo) return end_of_run(fd, is_block_device, o, apply_undo(fd, o.undo, o.force));
  if (!read_only) bound_writes_to_volume(fd);
  if (!o.dry_run && o.undo_file && open_undo_for_append(o.undo_file, fd, o.force) != 0) {
    puts("Error: no undo file, so nothing was changed");
    return end_of_run(fd, is_block_device, o, -1);
  }

  puts("Starting enhanced NTFS repair analysis...");
  puts("Detects problems even in volumes that appear clean");
  RunCounters c;
  begin_damage_tally(o.verbose);
  if (mode == RunMode::check) {
    syslog(LOG_INFO, "Starting NTFS %s for %s", o.quick ? "quick check" : "check", o.device);
    puts("\n=== DRY RUN MODE - NO CHANGES WILL BE MADE ===\n");
    syslog(LOG_INFO, "Read-only check mode enabled (%s)", o.quick ? "-q" : "-n");
    if (!boot_sector_phase(fd, o, c)) return end_of_run(fd, is_block_device, o, -1);
  } else if (mode == RunMode::scan) {
    syslog(LOG_INFO, "Starting NTFS %s for %s", "scan", o.device);
    if (!boot_sector_phase(fd, o, c)) return end_of_run(fd, is_block_device, o, -1);
  } else {
    syslog(LOG_INFO, "Starting NTFS %s for %s", "repair", o.device);
    if (o.fix_mft && !mft_can_be_settled(fd)) return end_of_run(fd, is_block_device, o, 1);
    if (mark_dirty_and_check_boot(fd, o, c) != 0) return end_of_run(fd, is_block_device, o, -1);
  }

  if (run_phases(fd, o, mode, c) != 0) return end_of_run(fd, is_block_device, o, -1);
  // A check calls the volume clean only when it also reads back whole.
  if (mode == RunMode::check && c.critical == 0 && damage_found() == 0)
    count_damage(Damage::read_back_fault, read_back_volume(fd, o.verbose));
  int decision = mode == RunMode::repair ? dirty_flag_decision(fd, o, c) : 0;
  return end_of_run(fd, is_block_device, o, summary(o, mode, c, decision));
}

}  // namespace ntfsmend
