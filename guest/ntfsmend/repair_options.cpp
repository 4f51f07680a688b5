/*
 * Turns the command line into a RepairOptions in two stages. A loop first sets the flags each word
 * asks for, then the code after it rejects bad combinations and switches on what the chosen mode
 * implies. The mode therefore does not depend on the order of the words: a dry run wins over a
 * repair wherever it stands. The result is 0 when the options can be used and -1 after a printed
 * message.
 */
#include "guest/ntfsmend/repair_options.hpp"

#include <cstring>

namespace ntfsmend {

// Whether a flag that asks for changes is set. Trim, force and the dry-run flags are not among
// them, so the undo check in parse_options tests trim and dry_run itself.
bool any_repair_option(const RepairOptions& o) {
  return o.repair || o.auto_repair || o.assume_yes || o.fix_mft || o.clear_dirty || o.rebuild_index ||
         o.sd_cleanup || o.recover_orphans || o.rebuild_bitmap || o.fix_sparse || o.aggressive || o.replay_log;
}

// Clears *options first, so nothing from an earlier call remains, even on failure. The device and
// undo names are stored as pointers into argv, which must outlive the options.
int parse_options(int argc, char** argv, RepairOptions* options) {
  RepairOptions& o = *options;
  o = RepairOptions{};
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    // The second spelling is optional; when it is left out, b is null and must not reach strcmp.
    auto is = [w](const char* a, const char* b = nullptr) {
      return std::strcmp(w, a) == 0 || (b && std::strcmp(w, b) == 0);
    };
    // The first match wins, and one word may set several flags: -y alone sets assume_yes and
    // repair, and the rest of a repair is added after the loop. --undo and --undo-file take the
    // next word as their value whatever it looks like; as the last word they match nothing here
    // and end up as an unknown option.
    if (is("--help", "-h")) o.help = 1;
    else if (is("--verbose", "-v")) o.verbose = 1;
    else if (is("--repair", "-r")) o.repair = o.fix_mft = 1;
    else if (is("--dry-run", "-n")) o.dry_run = 1;
    else if (is("-q")) o.quick = o.dry_run = 1;
    else if (is("-p", "-a")) o.repair = o.auto_repair = 1;
    else if (is("-y")) o.assume_yes = o.repair = 1;
    else if (is("--force", "-f")) o.force = 1;
    else if (is("--fix-mft")) o.fix_mft = 1;
    else if (is("--rebuild-index")) o.rebuild_index = 1;
    else if (is("--clear-dirty")) o.clear_dirty = 1;
    else if (is("--aggressive", "-A")) o.aggressive = 1;
    else if (is("--trim")) o.trim = 1;
    else if (is("--replay-log")) o.replay_log = 1;
    else if (is("--sd-cleanup")) o.sd_cleanup = 1;
    else if (is("--recover-orphans")) o.recover_orphans = 1;
    else if (is("--rebuild-bitmap")) o.rebuild_bitmap = 1;
    else if (is("--fix-sparse")) o.fix_sparse = 1;
    else if (is("--undo-file") && i + 1 < argc) o.undo_file = argv[++i];
    else if (is("--undo") && i + 1 < argc) o.undo = argv[++i];
    else if (w[0] == '-') {
      printf("Unknown option: %s\n", w);
      return -1;
    } else {
      // With several plain words, the last one becomes the device.
      o.device = w;
    }
  }
  // Comes before the device check, so help works without a device. An unknown option anywhere has
  // already returned -1.
  if (o.help) return 0;
  if (!o.device) {
    printf("Error: No device specified.\n");
    return -1;
  }
  // Runs before the implied flags are added, so it judges only what the command line set. --force
  // and --verbose may go with --undo; -q may not, since it sets dry_run.
  if (o.undo) {
    if (o.undo_file || any_repair_option(o) || o.dry_run || o.trim) {
      printf("Error: --undo cannot be combined with checks or repairs.\n");
      return -1;
    }
    return 0;
  }
  if (o.dry_run || o.quick) {
    o.dry_run = 1;
    // Drops the repair mode but keeps single flags. For example, --repair -n ends with repair 0,
    // while fix_mft stays 1 and brings recover_orphans with it; -y -n never set fix_mft, so it
    // gets neither.
    o.repair = o.auto_repair = o.assume_yes = 0;
    if (o.fix_mft) o.recover_orphans = 1;
  } else if (o.repair) {
    // -y, -p and --repair all arrive here and end with the same four steps on.
    o.replay_log = o.fix_mft = o.clear_dirty = o.recover_orphans = 1;
  } else if (o.fix_mft) {
    o.recover_orphans = 1;
  }
  // Only a note, not an error: the run goes on with trim off.
  if (o.undo_file && o.trim) {
    printf("Note: --trim is ignored with --undo-file.\n");
    o.trim = 0;
  }
  return 0;
}

void print_usage() {
  static const char* const lines[] = {
      "Kestrelvane NTFS Enhanced Repair Tool",
      "Usage: ntfsmend [options] <device>",
      "Bundle defaults: verification uses -n, repair uses -y",
      "\nOptions:",
      "  --help, -h         Show this help message",
      "  --verbose, -v      Enable verbose output",
      "  --repair, -r       Attempt to repair issues found",
      "  --dry-run, -n      Read-only check, returns 0 clean / 1 dirty / 8 error",
      "  -q                 Quick check alias kept for compatibility",
      "  -p, -a             Automatic repair mode",
      "  -y                 Repair mode, assume yes to required fixes",
      "  --force, -f        Force repair even if volume appears mounted",
      "  --fix-mft          Check and repair MFT consistency (also enables orphan recovery)",
      "  --rebuild-index    Rebuild and optimize directory indexes",
      "  --rebuild-bitmap   Rebuild volume bitmap ($Bitmap) from MFT",
      "  --clear-dirty      Clear the volume dirty flag",
      "  --aggressive       Apply more aggressive repairs",
      "  --trim             Issue TRIM/UNMAP for free space",
      "  --replay-log       Replay $LogFile (safe clean handling)",
      "  --sd-cleanup       Check and repair security descriptors",
      "  --recover-orphans  Recover orphan files to lost+found directory",
      "  --fix-sparse       Fix sparse file attribute inconsistencies",
      "  --undo-file FILE   Save every overwritten sector to FILE first (appends)",
      "  --undo FILE        Roll the device back with FILE (newest record first)",
      "\nA repair sets the dirty flag before its first write and clears it only",
      "after a pass without errors; it exits 1 when the flag stays set.",
      "\nExamples:",
      "  ntfsmend -n /dev/disk2s1            # Read-only clean/dirty check",
      "  ntfsmend -q /dev/disk2s1            # Compatibility quick check alias",
      "  ntfsmend -y /dev/disk2s1            # Automatic repair",
      "  ntfsmend --repair /dev/disk2s1      # Full repair (MFT + orphans)",
      "  ntfsmend --rebuild-bitmap /dev/disk2s1  # Rebuild volume bitmap",
      "  ntfsmend --sd-cleanup /dev/disk2s1  # Security descriptor repair",
      "  ntfsmend --fix-sparse /dev/disk2s1  # Fix sparse file issues",
      "  ntfsmend --aggressive --rebuild-index /dev/disk2s1  # Full index rebuild",
      "\nNote: NTFS volumes can benefit from regular maintenance",
      "even when they appear healthy. Consider running:",
      "  --fix-mft         (MFT + orphan recovery to lost+found)",
      "  --rebuild-index   (directory index optimization)",
      "  --rebuild-bitmap  (volume bitmap verification/repair)",
      "  --sd-cleanup      (security descriptor cleanup)",
  };
  // puts ends each line itself, so the strings carry no newline at their end; one at the start
  // leaves a blank line before a section.
  for (const char* line : lines) puts(line);
}

}  // namespace ntfsmend
