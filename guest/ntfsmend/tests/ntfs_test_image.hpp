#pragma once
// Test volumes: one pristine mkntfs image per test program, copies per test, and fault injection
// on records with their fixups applied.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ntfsmend_test {

struct ToolResult {
  int exit_code = -1;
  std::string output;
};

// Runs a command line through /bin/sh; output is stdout and stderr together.
ToolResult run_shell(const std::string& command);
// Runs ntfsmend (or its fault-injecting test build) with the given arguments.
ToolResult run_tool(const std::string& args, const std::string& env = "", bool faulty = false);

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

bool have_tool(const char* name);

// Which volume a test copies: the small pristine one, the one filled as a used one is (64 MiB; see
// filled_volume_present), or the small one the damage campaign spoils (see campaign_volume_present).
enum class VolumeKind { pristine, filled, campaign };

// A working copy of a volume in a private folder.
class TestVolume {
 public:
  explicit TestVolume(bool filled = false) : TestVolume(filled ? VolumeKind::filled : VolumeKind::pristine) {}
  explicit TestVolume(VolumeKind kind);
  // A copy of any image (a long run keeps its own healthy image, apart from the shared ones).
  explicit TestVolume(const std::string& source_image);
  ~TestVolume();
  TestVolume(const TestVolume&) = delete;
  TestVolume& operator=(const TestVolume&) = delete;

  const std::string& path() const { return image_; }
  std::string file(const char* name) const { return dir_ + "/" + name; }
  std::vector<uint8_t> bytes() const { return read_file(image_); }

  uint32_t cluster_size() const { return cluster_size_; }
  uint32_t record_size() const { return record_size_; }
  uint64_t mft_offset() const { return mft_offset_; }
  uint64_t mirror_offset() const { return mirror_offset_; }
  uint64_t backup_boot_offset() const { return backup_boot_offset_; }

  void patch(uint64_t offset, const std::vector<uint8_t>& bytes);
  // Edits one record at a byte offset in its fixed-up form and writes it back with fixups.
  void edit_record_at(uint64_t offset, const std::function<void(uint8_t* record, uint32_t size)>& edit);
  void edit_mft_record(uint64_t n, const std::function<void(uint8_t*, uint32_t)>& edit) {
    edit_record_at(mft_offset_ + n * record_size_, edit);
  }
  void edit_mirror_record(uint64_t n, const std::function<void(uint8_t*, uint32_t)>& edit) {
    edit_record_at(mirror_offset_ + n * record_size_, edit);
  }
  // Byte offset on the volume of a byte inside an unnamed non-resident attribute ($DATA unless
  // told otherwise) of a low record.
  uint64_t data_offset_of(uint64_t record, uint64_t byte, uint32_t type = 0x80);

  // The record of the first file or folder of that (ASCII) name, 0 when there is none.
  uint64_t record_named(const char* name);
  // Bits of a bitmap kept in an attribute of a low record: the volume's is record 6's $DATA, the
  // $MFT's own is record 0's $BITMAP (0xB0).
  bool bit_of(uint64_t record, uint64_t bit, uint32_t type = 0x80);
  void set_bit_of(uint64_t record, uint64_t bit, bool on, uint32_t type = 0x80);

  // Runs a shell command in the root of the volume mounted with ntfs-3g (read-write unless told
  // otherwise); empty when fine.
  std::string in_mount(const std::string& command, bool read_only = false);
  // Mounts read-only with ntfs-3g, lists the root and unmounts; empty when fine, else why not.
  std::string mount_check() const;
  // Every file read through a read-only ntfs-3g mount: sorted "sha256  path" lines (empty without FUSE).
  // With every_readable, the files that read whole while others fail, and no error.
  std::string live_files(std::string* error, bool every_readable = false) const;

 private:
  void copy_from(const std::string& source_image);
  std::string dir_;
  std::string image_;
  uint32_t cluster_size_ = 0, record_size_ = 0;
  uint64_t mft_offset_ = 0, mirror_offset_ = 0, backup_boot_offset_ = 0;
};

// Every volume test needs mkntfs; a test calls this first.
bool volume_tools_present();
// The filled volume also needs FUSE, ntfs-3g and python3.
bool filled_volume_present();
// The campaign's volume (16 MiB: folders with index blocks, a file whose streams need an attribute
// list, hard links) also needs FUSE, ntfs-3g and python3.
bool campaign_volume_present();

}  // namespace ntfsmend_test
