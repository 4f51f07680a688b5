/*
 * Loads a volume's geometry and then the $MFT's runs into the caller's structures, and prints the
 * one matching message when either step fails.
 */
#include "guest/ntfsmend/phase_volume.hpp"

#include <cstdio>

namespace ntfsmend {

bool load_phase_volume(int device, bool verbose, const PhaseVolumeMessages& m, VolumeGeometry* v, MftRuns* runs) {
  const char* failed = nullptr;
  switch (load_volume_geometry(device, v, verbose)) {
    case BootLoad::unreadable: failed = m.unreadable; break;
    case BootLoad::not_ntfs: failed = m.not_ntfs; break;
    case BootLoad::bad_geometry: failed = m.bad_geometry; break;
    case BootLoad::ok: break;
  }
  if (!failed) {
    *runs = collect_mft_runs(device, v->boot, boot_mft_cluster(v->boot), v->record_size, v->clusters, verbose);
    // No runs counts as failure, though *v is already filled by then.
    if (!runs->empty()) return true;
    failed = m.no_runs;
  }
  printf("%s\n", failed);
  return false;
}

}  // namespace ntfsmend
