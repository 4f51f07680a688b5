#pragma once
// The records that hold one file's attributes: its base record and the extension records that its
// attribute list names.
#include <cstdint>
#include <vector>

#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {

struct HeldRecord {
  uint64_t number;
  std::vector<uint8_t> bytes;  // fixed up
};

// The base record (as given) first, then each extension record of its attribute list that reads, is in
// use and names the base as its own, each once. Only the base when there is no usable list.
std::vector<HeldRecord> records_of_file(int device, const VolumeGeometry& volume, const MftRuns& runs, uint64_t base,
                                        const uint8_t* base_record);
// A directory's $I30 attribute of that type, in whichever of its records holds it (a non-resident one
// from its first VCN); null when none does.
uint8_t* find_i30_in_records(std::vector<HeldRecord>& held, uint32_t record_size, uint32_t type, bool non_resident,
                             HeldRecord** holder = nullptr);

}  // namespace ntfsmend
