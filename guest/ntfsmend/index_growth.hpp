#pragma once
// A small $I30 index whose root node is full grows out of its record: its entries move to a new index
// block on clusters that nothing holds, and the root keeps one end entry that leads to the block.
#include <cstdint>

#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/repair_options.hpp"

namespace ntfsmend {

// directory: the folder's base record in memory (fixed up). Writes the block and the volume bitmap;
// the record gains $INDEX_ALLOCATION and $BITMAP in memory and the caller writes it before any entry
// goes into the block. 0, or -1 with nothing written.
int grow_index_out_of_root(int device, const RepairOptions& options, const uint8_t* boot, const MftRuns& runs,
                           uint8_t* directory, uint32_t record_size);

}  // namespace ntfsmend
