/*
 * Takes the record count and the $MFT's own bitmap from record 0, which a pass needs to know where
 * to stop and which records to skip. The runs must be collected first: both the read of record 0
 * and the bound on the count go through them.
 */
#include "guest/ntfsmend/mft_bitmap.hpp"

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {

bool prepare_mft_pass(int device, const VolumeGeometry& v, const MftRuns& runs, MftPass* pass) {
  std::vector<uint8_t> rec0(v.record_size);
  if (read_mft_record(device, v.boot, runs, 0, v.record_size, rec0.data(), false) != 0) return false;
  uint8_t* data = find_attribute(rec0.data(), v.record_size, attr_data, true, 0);
  if (!data) return false;
  // A damaged data size must not turn into a pass over records no run can hold.
  uint64_t mapped_records = mft_records_mapped(runs, v.cluster_size, v.record_size);
  pass->records = attr_data_size(data) / v.record_size;
  if (pass->records > mapped_records) pass->records = mapped_records;
  pass->bitmap.clear();
  uint8_t* bitmap = find_attribute(rec0.data(), v.record_size, attr_bitmap, true, 0);
  if (bitmap) {
    uint64_t size = attr_data_size(bitmap);
    // A bitmap that is missing, empty, too large or unreadable leaves the vector empty, and the
    // call still succeeds: record_allowed then lets every record through.
    if (size > 0 && size <= max_attribute_list_size) {
      pass->bitmap.resize(size);
      int got = read_attribute_value(device, v.boot, bitmap, pass->bitmap.data(), size, v.clusters, false);
      // After a short read only the bytes that arrived are kept; records past them count as
      // allowed.
      if (got <= 0) pass->bitmap.clear();
      else pass->bitmap.resize(static_cast<size_t>(got));
    }
  }
  return true;
}

}  // namespace ntfsmend
