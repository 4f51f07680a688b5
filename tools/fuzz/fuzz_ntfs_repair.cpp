// The repair of ntfsmend (every repair phase, with an undo file) on a copy of a 2 MiB volume built in
// memory from the input (ntfs_volume_input.hpp), then its rollback: the copy must come back byte
// for byte as the input made it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/run.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"
#include "ntfs_volume_input.hpp"

using ntfs_volume_input::kVolumeSize;
using ntfs_volume_input::volume_from;

namespace {

// Runs fn with standard output thrown away; the fuzzer's own output stays on standard error.
template <typename Fn>
auto quietly(Fn fn) {
  std::fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) dup2(null, 1);
  auto result = fn();
  std::fflush(stdout);
  if (saved >= 0) {
    dup2(saved, 1);
    close(saved);
  }
  if (null >= 0) close(null);
  return result;
}

// One ntfsmend run with its report thrown away.
int run_quietly(std::vector<const char*> args) {
  args.push_back(nullptr);
  return quietly([&] { return ntfsmend::run_ntfsmend(static_cast<int>(args.size()) - 1, const_cast<char**>(args.data())); });
}

// What a sound user file's record holds that a repair must keep: its name and its unnamed $DATA.
struct SoundFile {
  std::vector<std::uint8_t> name;  // UTF-16LE, as the record's $FILE_NAME holds it
  std::vector<std::uint8_t> data;  // a resident value, or sizes and the run list of a non-resident one
  bool operator==(const SoundFile&) const = default;
};

constexpr std::uint64_t kFirstUserRecord = 16;
constexpr std::uint16_t kDirectoryFlag = 0x02;

// The name and data of a record, or nothing when the record is not a sound, plain, one-record file:
// in use, a base record, its attributes and run lists whole, one non-empty name, an unnamed $DATA whose
// runs lie inside the volume and map exactly its allocated size.
bool sound_file(std::uint8_t* record, std::uint32_t size, std::uint64_t n, const std::uint8_t* boot,
                SoundFile* file) {
  using namespace ntfsmend;
  if (!mft_record_sound(record, size, n) || (record_flags(record) & kDirectoryFlag) != 0) return false;
  if (find_attribute(record, size, attr_attribute_list, false, 0) ||
      find_attribute(record, size, attr_attribute_list, true, 0))
    return false;
  std::uint8_t* name = nullptr;
  std::uint32_t name_length = 0;
  if (!find_file_name(record, size, &name, &name_length) || name[64] == 0) return false;
  file->name.assign(name + 66, name + 66 + 2 * name[64]);
  if (std::uint8_t* data = find_attribute(record, size, attr_data, false, 0)) {
    const std::uint32_t offset = attr_value_offset(data);
    const std::uint32_t length = attr_value_length(data);
    if (offset > attr_length(data) || length > attr_length(data) - offset) return false;
    file->data.assign(data + offset, data + offset + length);
    return true;
  }
  std::uint8_t* data = find_attribute(record, size, attr_data, true, 0);
  if (!data || attr_lowest_vcn(data) != 0 || attr_data_size(data) > attr_allocated_size(data) ||
      attr_initialized_size(data) > attr_data_size(data) ||
      attribute_mapped_bytes(boot, data) != attr_allocated_size(data) ||
      !attribute_range_inside_volume(boot, data, 0, attr_allocated_size(data)))
    return false;
  file->data.assign(data + 0x28, data + 0x40);
  file->data.insert(file->data.end(), data + attr_mapping_pairs_offset(data), data + attr_length(data));
  return true;
}

// The sound files of the volume on the device, by record number.
std::map<std::uint64_t, SoundFile> sound_files(int device) {
  using namespace ntfsmend;
  std::map<std::uint64_t, SoundFile> files;
  VolumeGeometry volume{};
  if (load_volume_geometry(device, &volume, false) != BootLoad::ok) return files;
  MftRuns runs = collect_mft_runs(device, volume.boot, volume.mft_offset / volume.cluster_size,
                                  volume.record_size, volume.clusters, false);
  if (runs.empty()) return files;
  const std::uint64_t records =
      std::min<std::uint64_t>(mft_records_mapped(runs, volume.cluster_size, volume.record_size), 4096);
  std::vector<std::uint8_t> record(volume.record_size);
  for (std::uint64_t n = kFirstUserRecord; n < records; ++n) {
    if (read_mft_record(device, volume.boot, runs, n, volume.record_size, record.data(), false) != 0) continue;
    SoundFile file;
    if (sound_file(record.data(), volume.record_size, n, volume.boot, &file)) files.emplace(n, std::move(file));
  }
  return files;
}

}  // namespace

// The repair's system log goes nowhere: without a log daemon each line would go to the console.
extern "C" void openlog(const char*, int, int) {}
extern "C" void syslog(int, const char*, ...) {}
extern "C" void closelog() {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t>& volume = volume_from(data, size);
  int device = memfd_create("volume", MFD_CLOEXEC);
  int undo = memfd_create("undo", MFD_CLOEXEC);
  if (device < 0 || undo < 0 ||
      pwrite(device, volume.data(), volume.size(), 0) != static_cast<ssize_t>(volume.size())) {
    if (device >= 0) close(device);
    if (undo >= 0) close(undo);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(device);
  const std::string undo_path = "/proc/self/fd/" + std::to_string(undo);
  const std::map<std::uint64_t, SoundFile> before = quietly([&] { return sound_files(device); });
  (void)run_quietly({"ntfsmend", "-y", "--fix-mft", "--rebuild-index", "--recover-orphans", "--sd-cleanup",
                     "--rebuild-bitmap", "--fix-sparse", "--aggressive", "--undo-file", undo_path.c_str(),
                     path.c_str()});
  // Every byte the repair wrote was saved first: the rollback brings the input's volume back.
  const bool wrote = lseek(undo, 0, SEEK_END) > 32;
  if (wrote) {
    const std::map<std::uint64_t, SoundFile> repaired = quietly([&] { return sound_files(device); });
    for (const auto& [n, file] : before) {
      const auto kept = repaired.find(n);
      if (kept == repaired.end() || !(kept->second == file)) __builtin_trap();
    }
    int code = run_quietly({"ntfsmend", "--undo", undo_path.c_str(), path.c_str()});
    static std::vector<std::uint8_t> after(kVolumeSize);
    if (code != 0 || pread(device, after.data(), after.size(), 0) != static_cast<ssize_t>(after.size()) ||
        after != volume)
      __builtin_trap();
  }
  close(undo);
  close(device);
  return 0;
}
