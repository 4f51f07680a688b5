// Feeds bytes to ntfsmend's $I30 index readers: the first 1024 bytes as a folder's record, the rest as
// the device its index blocks lie on. The name lookup down the index, the insertion into the root node
// and (without writing) into a leaf block, the child choice and the removal of entries that point at
// free records, over the record's root node and over the device's first bytes as an index block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/orphan_links.hpp"
#include "guest/ntfsmend/phases.hpp"

namespace {

using namespace ntfsmend;

constexpr uint32_t record_size = 1024, block_header = 24;

std::vector<uint8_t> boot_sector() {
  std::vector<uint8_t> b(512, 0);
  std::memcpy(&b[3], "NTFS    ", 8);
  put_u16(&b[0x0B], 512);
  b[0x0D] = 1;
  put_u64(&b[0x28], 128);
  b[0x40] = static_cast<uint8_t>(-10);
  return b;
}

// A $FILE_NAME value naming "name-150.txt" in folder 64.
std::vector<uint8_t> file_name_key() {
  const char name[] = "name-150.txt";
  std::vector<uint8_t> key(66 + 2 * (sizeof name - 1), 0);
  put_u64(key.data(), uint64_t{1} << 48 | 64);
  key[64] = sizeof name - 1;
  for (size_t i = 0; i + 1 < sizeof name; ++i) put_u16(&key[66 + 2 * i], static_cast<uint8_t>(name[i]));
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < record_size || size > record_size + 65536) return 0;
  static const std::vector<uint8_t> boot = boot_sector();
  static const std::vector<uint8_t> key = file_name_key();
  static const std::vector<uint16_t> upcase = [] {
    std::vector<uint16_t> table(65536);
    build_default_upcase(table.data());
    return table;
  }();
  static int device = memfd_create("fuzz-index", MFD_CLOEXEC);
  const size_t device_bytes = size - record_size;
  if (device < 0 || ftruncate(device, 0) != 0 || ftruncate(device, 65536) != 0) return 0;
  if (device_bytes > 0 && pwrite(device, data + record_size, device_bytes, 0) != static_cast<ssize_t>(device_bytes))
    return 0;

  std::vector<uint8_t> record(data, data + record_size);
  (void)post_read_fixup(record.data(), record_size, false);
  const auto key_length = static_cast<uint32_t>(key.size());
  (void)find_index_entry(device, boot.data(), record.data(), record_size, key.data(), key_length, upcase);
  RepairOptions trial{};
  trial.dry_run = 1;
  std::vector<uint8_t> copy = record;
  (void)insert_large_index_entry(device, trial, boot.data(), copy.data(), record_size, key.data(), key_length, 150, 1,
                                 upcase);
  (void)insert_root_index_entry(record.data(), record_size, key.data(), key_length, 150, 1, upcase, false);

  // The device's first bytes as an index block.
  if (device_bytes >= block_header + 16) {
    std::vector<uint8_t> block(data + record_size, data + size);
    const auto block_size = static_cast<uint32_t>(block.size() / 512 * 512);
    if (block_size >= 512) (void)post_read_fixup(block.data(), block_size, false);
    uint8_t* header = block.data() + block_header;
    const auto room = static_cast<uint32_t>(block.size() - block_header);
    const uint32_t length = get_u32(header + 4) < room ? get_u32(header + 4) : room;
    uint64_t child = 0;
    (void)find_index_position(header, length, key.data(), key_length, upcase, &child);
    RepairOptions options{};
    options.rebuild_index = 1;
    static const uint8_t mft_bitmap[16] = {0xFF, 0xFF, 0, 0x0F, 0, 0, 0, 0, 0xF0};
    (void)remove_stale_index_entry(options, header, get_u32(header), length, mft_bitmap, sizeof mft_bitmap);
  }
  return 0;
}
