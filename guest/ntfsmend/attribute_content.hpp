#pragma once
// Reading and writing the content of attributes, run by run.
#include <cstddef>
#include <cstdint>

namespace ntfsmend {

// An attribute list or table larger than this is damage, not data worth allocating for.
constexpr uint64_t max_attribute_list_size = 16 * 1024 * 1024;

// Counts are capped at 2^31 - 1; -1 on failure. cluster_bound 0: no bound.
int read_attribute_content_at(int device, const uint8_t* boot, const uint8_t* attr, uint64_t offset,
                              uint8_t* buffer, uint64_t length, uint64_t cluster_bound, bool verbose);
int write_attribute_content_at(int device, const uint8_t* boot, const uint8_t* attr, uint64_t offset,
                               const uint8_t* data, uint64_t length, uint64_t cluster_bound, bool verbose);
int read_attribute_content(int device, const uint8_t* boot, const uint8_t* attr, uint8_t* buffer,
                           uint64_t length, uint64_t cluster_bound, bool verbose);
int read_attribute_value(int device, const uint8_t* boot, const uint8_t* attr, uint8_t* buffer, uint64_t length,
                         uint64_t cluster_bound, bool verbose);
// True when every non-sparse run under bytes [offset, offset + length) of a non-resident attribute
// lies inside the volume (prints which run does not); resident attributes: true.
bool attribute_range_inside_volume(const uint8_t* boot, const uint8_t* attr, uint64_t offset, uint64_t length);
// The bytes the runs of a non-resident attribute map (holes included); 0 on an invalid run list.
uint64_t attribute_mapped_bytes(const uint8_t* boot, const uint8_t* attr);
int write_attribute_content(int device, const uint8_t* boot, const uint8_t* attr, const uint8_t* data,
                            uint64_t length);
int fill_attribute_pattern(int device, const uint8_t* boot, const uint8_t* attr, uint64_t cluster_bound,
                           bool verbose);

}  // namespace ntfsmend
