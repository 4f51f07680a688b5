// Feeds bytes to ntfsmend as a $LogFile: the restart page choice, then the replay's own page loop
// (analysis, redo and undo) over the input's record pages, with log pages of 512 bytes to 64 KiB, and
// the logged operations applied by apply_mft_patch to a small volume held in memory. The input's last
// bytes are also applied directly as one operation, so every patch class is in reach.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "guest/ntfsmend/log_operations.hpp"
#include "guest/ntfsmend/logfile_pages.hpp"
#include "guest/ntfsmend/logfile_walk.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/undo_journal.hpp"

namespace {

using namespace ntfsmend;

constexpr uint32_t cluster = 4096, record_size = 1024, clusters = 64, mft_cluster = 4;

// A FILE record whose attributes are laid out one after the other.
struct RecordBuilder {
  std::vector<uint8_t> r = std::vector<uint8_t>(record_size, 0);
  uint32_t at = 56;
  explicit RecordBuilder(uint16_t flags) {
    std::memcpy(r.data(), "FILE", 4);
    put_u16(&r[4], 48);
    put_u16(&r[6], record_size / 512 + 1);
    put_u16(&r[0x10], 1);
    put_u16(&r[0x12], 1);
    put_u16(&r[0x14], 56);
    put_u16(&r[0x16], flags);
    put_u32(&r[0x1C], record_size);
  }
  void non_resident(uint32_t type, uint64_t lcn, uint8_t length) {
    uint8_t* a = &r[at];
    put_u32(a, type);
    put_u32(a + 4, 80);
    a[8] = 1;
    put_u64(a + 0x18, length - 1u);
    put_u16(a + 0x20, 64);
    put_u64(a + 0x28, uint64_t{length} * cluster);
    put_u64(a + 0x30, uint64_t{length} * cluster);
    put_u64(a + 0x38, uint64_t{length} * cluster);
    const uint8_t runs[] = {0x21, length, static_cast<uint8_t>(lcn), static_cast<uint8_t>(lcn >> 8), 0};
    std::memcpy(a + 64, runs, sizeof runs);
    at += 80;
  }
  void resident(uint32_t type, uint32_t value_length) {
    uint8_t* a = &r[at];
    const uint32_t length = (24 + value_length + 7) / 8 * 8;
    put_u32(a, type);
    put_u32(a + 4, length);
    put_u32(a + 0x10, value_length);
    put_u16(a + 0x14, 24);
    at += length;
  }
  std::vector<uint8_t> finish() {
    put_u32(&r[at], 0xFFFFFFFF);
    put_u32(&r[0x18], at + 8);
    pre_write_fixup(r.data(), record_size);
    return r;
  }
};

// 64 clusters: the $MFT's 16 records at cluster 4, records 1 to 7 with a non-resident $DATA and
// $BITMAP each, 8 to 15 with resident ones.
std::vector<uint8_t> volume_image() {
  std::vector<uint8_t> image(uint64_t{clusters} * cluster, 0);
  uint8_t* b = image.data();
  std::memcpy(b + 3, "NTFS    ", 8);
  put_u16(b + 0x0B, 512);
  b[0x0D] = cluster / 512;
  put_u64(b + 0x28, uint64_t{clusters} * (cluster / 512));
  put_u64(b + 0x30, mft_cluster);
  put_u64(b + 0x38, 8);
  b[0x40] = static_cast<uint8_t>(-10);
  for (uint32_t n = 0; n < 16; ++n) {
    RecordBuilder rec(1);
    if (n == 0) {
      rec.non_resident(0x80, mft_cluster, 4);
    } else if (n < 8) {
      rec.non_resident(0x80, 16 + 4 * n, 2);
      rec.non_resident(0xB0, 18 + 4 * n, 1);
    } else {
      rec.resident(0x80, 256);
      rec.resident(0xB0, 64);
    }
    auto bytes = rec.finish();
    std::memcpy(&image[uint64_t{mft_cluster} * cluster + n * record_size], bytes.data(), record_size);
  }
  return image;
}

struct Volume {
  int fd = memfd_create("fuzz-volume", 0);
  std::vector<uint8_t> image = volume_image();
  VolumeGeometry geometry{};
  MftRuns runs;
  Volume() {
    (void)!pwrite(fd, image.data(), image.size(), 0);
    std::memcpy(geometry.boot, image.data(), boot_sector_size);
    geometry.cluster_size = cluster;
    geometry.record_size = record_size;
    geometry.clusters = clusters;
    geometry.mft_offset = uint64_t{mft_cluster} * cluster;
    geometry.mirror_offset = 8ull * cluster;
    runs = collect_mft_runs(fd, geometry.boot, mft_cluster, record_size, clusters, false);
    set_device_write_limit(static_cast<long long>(image.size()));
    set_volume_write_bounds(image.size(), image.size() - 512, 512);
  }
  void reset() const { (void)!pwrite(fd, image.data(), image.size(), 0); }
};

struct Log {
  const uint8_t* bytes;
  size_t size;
  uint32_t page_size;
};

// One log page as the replay reads it: short pages are padded with zeros, then fixed up.
bool read_page(void* context, uint64_t offset, uint8_t* page) {
  const auto* log = static_cast<const Log*>(context);
  if (offset >= log->size || log->size - offset < 64) return false;
  const size_t take = std::min<size_t>(log->page_size, log->size - offset);
  std::memcpy(page, log->bytes + offset, take);
  std::memset(page + take, 0, log->page_size - take);
  return post_read_fixup(page, log->page_size, false) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Volume volume;
  if (size < 128 || size > (1u << 20)) return 0;
  volume.reset();
  // The log is the input after its first byte. Its restart page sets the geometry as in a replay; without
  // a valid one the first byte picks the page sizes.
  const RepairOptions options{};
  Log log{data + 1, size - 1, 0};
  const uint32_t declared = get_u32(log.bytes + 16);
  const bool declared_valid = declared >= 512 && (declared & (declared - 1)) == 0 && declared <= max_log_page_bytes;
  const uint32_t system_page = declared_valid ? declared : 512u << (data[0] & 3);
  const uint32_t picked_page = std::min<uint32_t>(512u << (data[0] >> 2 & 7), max_log_page_bytes);
  LogWalkSetup setup{LogGeometry{log.size, picked_page, 64, 44}, 4, 0, static_cast<uint16_t>(data[0] >> 5 & 1),
                     (2ull * system_page + picked_page - 1) / picked_page * picked_page, 0, 0};
  if (setup.first_page < log.size) setup.pages = (log.size - setup.first_page) / picked_page;
  std::vector<uint8_t> restart(log.bytes, log.bytes + std::min<size_t>(log.size, 2 * system_page));
  RestartArea area;
  if (pick_restart_page(restart.data(), static_cast<uint32_t>(restart.size()), system_page, &area) == RestartPick::ok &&
      log_walk_setup(area, system_page, log.size, &setup) != LogSetup::ok)
    return 0;  // the replay stops here too
  log.page_size = setup.geometry.page_size;

  const LogTarget target{volume.fd, options, volume.geometry, volume.runs};
  LogWalkOutcome outcome;
  walk_log(target, read_page, &log, setup, &outcome);

  // The tail as one more operation, applied with the tables the walk built.
  if (size >= 1 + 48 + 80) {
    uint8_t header[48];
    const uint8_t* client = data + size - (size - 49) / 8 * 8;
    std::memcpy(header, data + 1, sizeof header);
    put_u32(header + 32, 1);
    const auto length = static_cast<uint32_t>(data + size - client);
    LogOperationHeader op{};
    std::vector<uint8_t> copy(client, client + length);
    put_u32(&copy[32], 1);
    if (read_operation_header(header, copy.data(), length, cluster / 512, 512, &op))
      (void)apply_mft_patch(target, outcome.tables, op, op.redo_operation, copy.data() + op.redo_offset,
                            op.redo_length, get_u64(header));
  }
  return 0;
}
