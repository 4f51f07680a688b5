#pragma once
// The parsed command line, handed to every phase.
#include <cstdio>

namespace ntfsmend {

struct RepairOptions {
  const char* device;
  int force;
  int repair;
  int auto_repair;
  int assume_yes;
  int quick;
  int fix_mft;
  int clear_dirty;
  int rebuild_index;
  int verbose;
  int dry_run;
  int aggressive;
  int trim;
  int replay_log;
  int help;
  int sd_cleanup;
  int recover_orphans;
  int rebuild_bitmap;
  int fix_sparse;
  const char* undo_file;
  const char* undo;
};

bool any_repair_option(const RepairOptions& options);
// Parses the words after the program name; 0, or -1 after printing why.
int parse_options(int argc, char** argv, RepairOptions* options);
void print_usage();

}  // namespace ntfsmend
