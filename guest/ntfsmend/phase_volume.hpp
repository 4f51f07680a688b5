#pragma once
// What most phases load first: the boot sector's geometry and the $MFT's runs, each failure told in
// the phase's own words.
#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {

struct PhaseVolumeMessages {
  const char* unreadable;
  const char* not_ntfs;
  const char* bad_geometry;
  const char* no_runs;
};

// false after printing the line of what failed.
bool load_phase_volume(int device, bool verbose, const PhaseVolumeMessages& messages, VolumeGeometry* volume,
                       MftRuns* runs);

}  // namespace ntfsmend
