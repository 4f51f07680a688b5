#include <cstdio>

#include "guest/ntfsmend/phases.hpp"

// These phases come with a later version of the tool. They say so and change nothing; the run
// neither counts them as findings nor as failures.
namespace ntfsmend {

int replay_logfile(int, const RepairOptions&) {
  printf("[INFO] $LogFile replay is not available in this build; the log was not replayed.\n");
  return phase_not_available;
}

int recover_orphans(int, const RepairOptions&) {
  printf("[INFO] Orphan recovery is not available in this build; no orphans were looked for.\n");
  return phase_not_available;
}

int scan_mft(int, const RepairOptions&) {
  printf("[INFO] The MFT scan and bitmap verification are not available in this build; not scanned.\n");
  return phase_not_available;
}

}  // namespace ntfsmend
