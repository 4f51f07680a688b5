/*
 * Reads a volume's boot sector, its backup, $MFT record 0 and the mirror, then hands over to the
 * record and index passes. Everything goes through one ReadBack: the geometry and runs are loaded
 * first, read_mft_and_mirror then sets the $MFT bitmap and the record count, and the later passes
 * work from these. Faults are counted, so a run goes on past one unless the next step needs what
 * could not be read. Two entry points share this path: one tells and counts the faults, the other
 * silently collects the names found in folder indexes.
 */
#include "guest/ntfsmend/read_back.hpp"

#include <cstdio>
#include <cstring>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/boot_sector.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/read_back_state.hpp"

namespace ntfsmend {
namespace {

// Fault lines told before the rest are only counted.
constexpr uint64_t faults_told = 20;
// $MFT bitmaps larger than this are damage, not a volume this tool reads whole.
constexpr uint64_t max_mft_bitmap_bytes = 64u << 20;

// The backup is looked for right after the sectors the boot sector counts: 2,048 sectors of 512
// bytes put it at byte 1,048,576. A fault in the boot sector does not stop the comparison.
void read_boot_sectors(ReadBack& rb) {
  std::string why;
  const uint8_t* boot = rb.volume.boot;
  if (!boot_sector_reads_back(boot, &why)) rb.fault("the boot sector does not read: " + why);
  uint8_t backup[boot_sector_size];
  const uint64_t at = boot_total_sectors(boot) * boot_bytes_per_sector(boot);
  if (read_exact_at(rb.device, backup, sizeof backup, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof backup))
    rb.fault("the backup boot sector at byte " + str(at) + " cannot be read");
  else if (std::memcmp(backup, boot, sizeof backup) != 0)
    rb.fault("the boot sector and its backup differ");
}

// $MFT's record 0 and the mirror's copies of the first records, against each other.
bool read_mft_and_mirror(ReadBack& rb) {
  const uint32_t rs = rb.volume.record_size, cs = rb.volume.cluster_size;
  std::vector<uint8_t> mft(rs);
  std::string why;
  // why stays empty when read_record itself fails; the message then ends without a reason.
  if (!rb.read_record(0, &mft) || !low_record_reads_back(mft.data(), rs, 0, cs, rb.volume.clusters, &why)) {
    rb.fault("$MFT record 0 does not read" + (why.empty() ? std::string() : ": " + why));
    return false;
  }
  const uint8_t* data = find_attribute(mft.data(), rs, attr_data, true, 0);
  const uint8_t* bitmap = find_attribute(mft.data(), rs, attr_bitmap, true, 0);
  if (!bitmap) bitmap = find_attribute(mft.data(), rs, attr_bitmap, false, 0);
  if (!data || !bitmap) {
    rb.fault("$MFT has no $DATA or no $BITMAP");
    return false;
  }
  // The bitmap may lie in the record or out in clusters, and its length is kept in a different
  // field for each. The limit is checked before the buffer is sized from it.
  const uint64_t bitmap_bytes = attr_is_non_resident(bitmap) ? attr_data_size(bitmap) : attr_value_length(bitmap);
  if (bitmap_bytes > max_mft_bitmap_bytes) {
    rb.fault("the $MFT bitmap is " + str(bitmap_bytes) + " bytes long");
    return false;
  }
  rb.mft_bitmap.assign(bitmap_bytes, 0);
  const int got = attr_is_non_resident(bitmap)
                      ? read_attribute_content(rb.device, rb.volume.boot, bitmap, rb.mft_bitmap.data(), bitmap_bytes,
                                               rb.volume.clusters, false)
                      : read_attribute_value(rb.device, rb.volume.boot, bitmap, rb.mft_bitmap.data(), bitmap_bytes,
                                             rb.volume.clusters, false);
  if (got != static_cast<int>(bitmap_bytes)) {
    rb.fault("the $MFT bitmap cannot be read");
    return false;
  }
  // Records count only as far as $DATA's size, the mapped runs and the bitmap all reach. With
  // 1,024-byte records, a $DATA of 262,144 bytes holds 256, but a 16-byte bitmap covers 128, so at
  // most 128 are read.
  rb.records = std::min(attr_data_size(data) / rs, mft_records_mapped(rb.runs, cs, rs));
  rb.records = std::min<uint64_t>(rb.records, bitmap_bytes * 8);

  // A driver compares the mirror's copies with the $MFT's before it mounts.
  const uint32_t mirrored = mirrored_record_count(cs, rs);
  std::vector<uint8_t> copy(rs), original(rs);
  for (uint32_t i = 0; i < mirrored; ++i) {
    const uint64_t at = rb.volume.mirror_offset + uint64_t{i} * rs;
    if (read_exact_at(rb.device, copy.data(), rs, static_cast<off_t>(at)) != static_cast<ssize_t>(rs) ||
        post_read_fixup(copy.data(), rs, false) != 0 || !has_file_magic(copy.data())) {
      rb.fault("$MFTMirr's copy of record " + str(i) + " does not read");
      continue;
    }
    if (!rb.read_record(i, &original)) continue;  // told with the records
    // Only the bytes in use are compared, so leftovers behind them do not count. Checking used
    // against the record size first keeps memcmp inside both buffers.
    const uint32_t used = record_bytes_in_use(original.data());
    if (used > rs || record_bytes_in_use(copy.data()) != used || std::memcmp(copy.data(), original.data(), used) != 0)
      rb.fault("$MFTMirr's copy of record " + str(i) + " differs from the $MFT's");
  }
  // Record 1's $DATA is where the mirror lies.
  if (rb.read_record(1, &original))
    if (const uint8_t* mirror = find_attribute(original.data(), rs, attr_data, true, 0)) {
      // The first cluster times the cluster size must give mirror_offset: cluster 2 of 4,096 bytes
      // is byte 8,192. A sparse start has no place on the device and counts as a mismatch.
      int64_t lcn = 0;
      bool sparse = false;
      if (vcn_to_lcn(mirror, 0, &lcn, &sparse) != 0 || sparse ||
          static_cast<uint64_t>(lcn) * cs != rb.volume.mirror_offset)
        rb.fault("$MFTMirr's $DATA does not start where the boot sector puts the mirror");
    }
  return true;
}

}  // namespace

void ReadBack::fault(const std::string& words) {
  // The count goes up in the first operand, so verbose and quiet affect only the printing.
  if ((faults++ < faults_told || verbose) && !quiet) printf("❌ Read back: %s\n", words.c_str());
}

bool ReadBack::read_record(uint64_t n, std::vector<uint8_t>* buffer) const {
  const uint32_t rs = volume.record_size;
  buffer->resize(rs);
  uint64_t offset = 0;
  if (mft_record_offset(volume.boot, runs, n, rs, &offset) != 0) return false;
  return read_exact_at(device, buffer->data(), rs, static_cast<off_t>(offset)) == static_cast<ssize_t>(rs) &&
         post_read_fixup(buffer->data(), rs, false) == 0 && has_file_magic(buffer->data());
}

bool low_record_reads_back(const uint8_t* record, uint32_t record_size, uint64_t n, uint32_t cluster_size,
                           uint64_t clusters, std::string* why) {
  // The faults are gathered, but only the first is handed back; why may be null.
  std::vector<std::string> faults;
  if (record_base_reference(record) != 0) faults.push_back("it is an extension record");
  if (!(record_flags(record) & record_in_use)) faults.push_back("it is not in use");
  record_attributes_read_back(record, record_size, n, cluster_size, clusters, &faults);
  if (faults.empty()) return true;
  if (why) *why = faults[0];
  return false;
}

std::unordered_multimap<uint64_t, std::u16string> names_led_to_by_entries(int device) {
  ReadBack rb;
  rb.device = device;
  rb.quiet = true;
  std::unordered_multimap<uint64_t, std::u16string> led;
  if (load_volume_geometry(device, &rb.volume, false) != BootLoad::ok) return led;
  rb.runs = collect_mft_runs(device, rb.volume.boot, boot_mft_cluster(rb.volume.boot), rb.volume.record_size,
                             rb.volume.clusters, false);
  // An empty result may mean that the volume could not be read, not that no folder lists anything.
  if (rb.runs.empty() || !read_mft_and_mirror(rb)) return led;
  read_back_records(rb);
  read_back_indexes(rb);
  // entries is keyed by the record led to; a record listed several times keeps several names.
  for (const auto& [child, entry] : rb.entries) led.emplace(child, entry.second.name);
  return led;
}

uint64_t read_back_volume(int device, bool verbose) {
  ReadBack rb;
  rb.device = device;
  rb.verbose = verbose;
  puts("\n=== Reading the Volume Back ===");
  if (load_volume_geometry(device, &rb.volume, false) != BootLoad::ok) {
    rb.fault("the boot sector does not describe an NTFS volume");
    return rb.faults;
  }
  read_boot_sectors(rb);
  rb.runs = collect_mft_runs(device, rb.volume.boot, boot_mft_cluster(rb.volume.boot), rb.volume.record_size,
                             rb.volume.clusters, false);
  if (rb.runs.empty()) {
    rb.fault("the $MFT's runs cannot be read");
  } else if (read_mft_and_mirror(rb)) {
    // The record pass goes first: the index pass looks up rb.record for numbers below rb.records.
    read_back_records(rb);
    read_back_indexes(rb);
  }
  // With 23 faults and no verbose, 20 were printed and this line tells of 3 more.
  if (rb.faults > faults_told && !verbose) printf("   ... and %llu more\n", static_cast<unsigned long long>(rb.faults - faults_told));
  if (rb.faults == 0) puts("✓ The volume reads back whole");
  else printf("⚠ %llu faults in the volume as read back\n", static_cast<unsigned long long>(rb.faults));
  return rb.faults;
}

}  // namespace ntfsmend
