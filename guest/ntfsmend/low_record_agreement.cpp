/*
 * Checks the non-resident attributes of one record against their own run lists and, for records 0
 * and 1, against the cluster numbers in the boot sector. The first mismatch ends the check.
 */
#include "guest/ntfsmend/low_record_agreement.hpp"

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/boot_sector.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {

bool low_record_agrees(const uint8_t* boot, uint8_t* record, uint32_t size, uint64_t n) {
  AttributeWalk walk = attribute_walk_begin(record, size);
  while (uint8_t* a = next_attribute(walk)) {
    if (!attr_is_non_resident(a)) continue;
    const uint64_t allocated = attr_allocated_size(a);
    if (attr_data_size(a) > allocated || attr_initialized_size(a) > attr_data_size(a) ||
        (attr_lowest_vcn(a) == 0 && allocated > attribute_mapped_bytes(boot, a)))
      return false;
    // Only the first extent of the unnamed data of records 0 and 1 has a start fixed by the boot
    // sector.
    if (n > 1 || attr_type(a) != attr_data || attr_name_length(a) != 0 || attr_lowest_vcn(a) != 0) continue;
    int64_t lcn = 0;
    bool sparse = false;
    const uint64_t expected = n == 0 ? boot_mft_cluster(boot) : boot_mft_mirror_cluster(boot);
    if (vcn_to_lcn(a, 0, &lcn, &sparse) != 0 || sparse || static_cast<uint64_t>(lcn) != expected) return false;
  }
  // A damaged attribute chain also ends the loop, so the flag must be read afterwards.
  return !walk.malformed;
}

}  // namespace ntfsmend
