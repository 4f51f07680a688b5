#pragma once
// Multi-sector transfer fixups of MFT records and index blocks, done by libntfs-3g.
#include <cstdint>

namespace ntfsmend {

// 0, or -1 when the record's update sequence does not check out (sizes below 8 fail).
int post_read_fixup(uint8_t* record, uint32_t size, bool warn);
int pre_write_fixup(uint8_t* record, uint32_t size);
// Restores a record after pre_write_fixup so the caller can use it again.
void post_write_fixup(uint8_t* record);

}  // namespace ntfsmend
