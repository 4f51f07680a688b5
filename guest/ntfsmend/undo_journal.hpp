#pragma once
// The undo journal: every byte the tool overwrites is saved first, and a later run can put it back.
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace ntfsmend {

constexpr size_t undo_header_size = 32;
constexpr size_t undo_record_header_size = 24;
constexpr uint32_t undo_version = 2;
constexpr uint32_t undo_record_magic = 0x43455255;  // "UREC"
constexpr size_t undo_max_piece = 1048576;
constexpr size_t undo_max_record = 16777216;

struct UndoFileHeader {
  char magic[8];  // "QVNTUNDO"
  uint32_t version;
  uint32_t header_size;
  uint64_t volume_serial;
  uint64_t reserved;
};
static_assert(sizeof(UndoFileHeader) == undo_header_size);

struct UndoRecord {
  uint32_t magic;
  uint32_t length;
  uint64_t device_offset;
  uint32_t old_crc;
  uint32_t new_crc;
};
static_assert(sizeof(UndoRecord) == undo_record_header_size);

// Writes like pwrite, journalling the old bytes first when an undo file is open.
// The bytes written, or -1 when nothing was written.
ssize_t undo_write(int device, const void* data, size_t size, off_t offset);
int open_undo_for_append(const char* path, int device, int force);
// The number of good records, or -1; outputs may be null.
long read_undo_file(int fd, uint64_t* serial, std::vector<off_t>* record_offsets, off_t* good_end);
// 0 applied, 2 refused because the volume changed, -1 any other failure.
int apply_undo(int device, const char* path, int force);

bool undo_file_is_open();
// Flushes and closes the process's undo file; -1 when the flush failed.
int close_undo_file();

// Writes that would end past this many bytes are refused (the device size; negative: no bound).
void set_device_write_limit(long long bytes);
// Writes outside the volume's clusters [0, cluster_end) and its backup boot sector are refused
// (cluster_end 0: no volume bound). A rollback restores bytes wherever the journal saved them.
void set_volume_write_bounds(uint64_t cluster_end, uint64_t backup_sector, uint32_t sector_size);

// Test builds install this to fail or interrupt a chosen device write; non-zero refuses the piece.
using WriteFaultHook = int (*)(long long offset, size_t size);
void set_write_fault_hook(WriteFaultHook hook);

}  // namespace ntfsmend
