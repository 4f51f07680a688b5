#include <cstdio>

#include "guest/ntfsmend/phases.hpp"

namespace ntfsmend {

int replay_logfile(int, const RepairOptions&) {
  printf("[INFO] $LogFile replay is not available in this build; the log was not replayed.\n");
  return phase_not_available;
}

}  // namespace ntfsmend
