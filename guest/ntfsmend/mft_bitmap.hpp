#pragma once
// What a pass over all MFT records needs: the record count and the $MFT's own bitmap.
#include <cstdint>
#include <vector>

#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {

struct MftPass {
  uint64_t records = 0;            // from record 0's $DATA, bounded by what the runs map
  std::vector<uint8_t> bitmap;     // empty: every record is examined
  bool record_allowed(uint64_t i) const {
    return bitmap.empty() || i / 8 >= bitmap.size() || (bitmap[i / 8] >> (i % 8) & 1);
  }
};

// Reads record 0; false when it or its unnamed non-resident $DATA is missing.
bool prepare_mft_pass(int device, const VolumeGeometry& volume, const MftRuns& runs, MftPass* pass);

}  // namespace ntfsmend
