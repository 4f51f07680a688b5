// Feeds bytes to ntfsmend as an MFT record: fixups, the attribute walk and finders, run-list
// decoding and content reads against a small in-memory device.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phases.hpp"

namespace {

// Walks one input as a record, reading attribute contents from a shared 64 KiB memory file, then
// runs the whole-record finders and the index entry removal over the same bytes. The device and
// the boot sector are made once and kept for later inputs, while the record is copied afresh each
// time. Device, boot sector and the cluster limit of 128 must agree: 128 clusters of 512 bytes are
// the 65536 bytes written here.
int device() {
  static int fd = -1;
  if (fd < 0) {
    fd = memfd_create("fuzz-device", 0);
    std::vector<uint8_t> bytes(1 << 16, 0xA5);
    (void)!write(fd, bytes.data(), bytes.size());
  }
  return fd;
}

// One sector per cluster, 128 sectors in all. A negative record size byte is a power of two: -10
// gives 2^10 = 1024 bytes, the size passed to mft_record_offset.
std::vector<uint8_t> boot_sector() {
  std::vector<uint8_t> b(512, 0);
  std::memcpy(&b[3], "NTFS    ", 8);
  ntfsmend::put_u16(&b[0x0B], 512);
  b[0x0D] = 1;
  ntfsmend::put_u64(&b[0x28], 128);
  b[0x40] = static_cast<uint8_t>(-10);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  static const std::vector<uint8_t> boot = boot_sector();
  std::vector<uint8_t> record(data, data + size);
  auto record_size = static_cast<uint32_t>(size);
  if (data[0] & 1) {
    // Only whole 512-byte sectors are fixed up: 1300 bytes round down to 1024, and an input under
    // 512 gives 0 and skips the step.
    uint32_t mst_size = record_size / 512 * 512;
    if (mst_size >= 512) (void)ntfsmend::post_read_fixup(record.data(), mst_size, false);
  }
  ntfsmend::AttributeWalk walk = ntfsmend::attribute_walk_begin(record.data(), record_size);
  std::vector<uint8_t> buffer(4096);
  while (uint8_t* a = ntfsmend::next_attribute(walk)) {
    if (!ntfsmend::attr_is_non_resident(a)) {
      (void)ntfsmend::read_attribute_value(device(), boot.data(), a, buffer.data(), buffer.size(), 128, false);
      continue;
    }
    std::vector<uint8_t> copy;
    (void)ntfsmend::copy_mapping_pairs(a, ntfsmend::attr_mapping_pairs_offset(a), ntfsmend::attr_length(a), &copy, 128);
    int64_t lcn = 0;
    bool sparse = false;
    (void)ntfsmend::vcn_to_lcn(a, data[size - 1], &lcn, &sparse);
    (void)ntfsmend::read_attribute_content_at(device(), boot.data(), a, data[size / 2] * 37u, buffer.data(),
                                              buffer.size(), 128, false);
    (void)ntfsmend::read_attribute_content(device(), boot.data(), a, buffer.data(), buffer.size(), 0, false);
    if (!copy.empty()) {
      ntfsmend::MftRuns runs(1);
      runs[0].lowest_vcn = ntfsmend::attr_lowest_vcn(a);
      // The highest VCN is inclusive and the end exclusive, hence the 1: VCNs 0 to 7 end at 8.
      runs[0].end_vcn = ntfsmend::attr_highest_vcn(a) + 1;
      runs[0].mapping_pairs = copy;
      uint64_t offset = 0;
      (void)ntfsmend::mft_record_offset(boot.data(), runs, data[0], 1024, &offset);
    }
  }
  uint8_t* value = nullptr;
  uint32_t length = 0;
  (void)ntfsmend::find_file_name(record.data(), record_size, &value, &length);
  (void)ntfsmend::find_i30_attribute(record.data(), record_size, ntfsmend::attr_index_root, false);
  (void)ntfsmend::find_named_data_stream(record.data(), record_size, "$SDS", 4);
  // The same bytes as a run of index entries.
  ntfsmend::RepairOptions options{};
  options.rebuild_index = 1;
  // Bits count from the lowest in each byte, so records 0 to 3 and 20 to 23 are in use and the
  // other 24 are free.
  static const uint8_t mft_bitmap[4] = {0x0F, 0, 0xF0, 0};
  (void)ntfsmend::remove_stale_index_entry(options, record.data(), 0, record_size, mft_bitmap, sizeof mft_bitmap);
  return 0;
}
