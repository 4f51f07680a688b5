/*
 * Gathers the MFT records that make up one file and finds a directory's $I30 attributes among
 * them. The attribute list in the base record is read whole, and each record it names is loaded,
 * checked against the base and kept as a copy that the search then goes through in order.
 */
#include "guest/ntfsmend/file_records.hpp"

#include <unordered_set>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {
namespace {

constexpr uint32_t list_entry_minimum = 26;

}  // namespace

std::vector<HeldRecord> records_of_file(int device, const VolumeGeometry& volume, const MftRuns& runs, uint64_t base,
                                        const uint8_t* base_record) {
  const uint32_t rs = volume.record_size;
  std::vector<HeldRecord> held;
  held.push_back({base, std::vector<uint8_t>(base_record, base_record + rs)});
  uint8_t* record = held.front().bytes.data();
  uint8_t* list = find_attribute(record, rs, attr_attribute_list, false, 0);
  if (!list) list = find_attribute(record, rs, attr_attribute_list, true, 0);
  if (!list) return held;
  const uint64_t size = attr_is_non_resident(list) ? attr_data_size(list) : attr_value_length(list);
  // The size comes from the disk, so it is capped before it decides an allocation.
  if (size > max_attribute_list_size) return held;
  std::vector<uint8_t> bytes(size);
  if (read_attribute_value(device, volume.boot, list, bytes.data(), size, volume.clusters, false) !=
      static_cast<int>(size))
    return held;
  std::unordered_set<uint64_t> seen{base};
  std::vector<uint8_t> extension(rs);
  // Requiring 26 bytes keeps the fields read at 4 and 16 inside the buffer, and refusing a zero
  // length keeps the loop moving. With 64 bytes of 32-byte entries, it reads at 0 and 32 and stops
  // at 64.
  for (uint64_t at = 0; at + list_entry_minimum <= size;) {
    const uint8_t* e = bytes.data() + at;
    const uint16_t length = get_u16(e + 4);
    if (length == 0 || length > size - at) break;
    at += length;
    const uint64_t holder = get_u64(e + 16) & reference_record_mask;
    // The base is in the set from the start, so entries that name it are skipped like repeats.
    if (!seen.insert(holder).second) continue;
    if (read_mft_record(device, volume.boot, runs, holder, rs, extension.data(), false) != 0 ||
        !(record_flags(extension.data()) & record_in_use) ||
        (record_base_reference(extension.data()) & reference_record_mask) != base)
      continue;
    held.push_back({holder, extension});
  }
  return held;
}

// The result points into the bytes of a held record and lasts only as long as they do. When
// nothing is found, holder is left untouched.
uint8_t* find_i30_in_records(std::vector<HeldRecord>& held, uint32_t record_size, uint32_t type, bool non_resident,
                             HeldRecord** holder) {
  for (HeldRecord& h : held)
    if (uint8_t* a = find_i30_attribute(h.bytes.data(), record_size, type, non_resident);
        a && (!non_resident || attr_lowest_vcn(a) == 0)) {
      if (holder) *holder = &h;
      return a;
    }
  return nullptr;
}

}  // namespace ntfsmend
