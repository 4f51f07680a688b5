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
#include <string>
#include <vector>

#include "guest/ntfsmend/run.hpp"
#include "ntfs_volume_input.hpp"

using ntfs_volume_input::kVolumeSize;
using ntfs_volume_input::volume_from;

namespace {

// One ntfsmend run with its report thrown away; the fuzzer's own output stays on standard error.
int run_quietly(std::vector<const char*> args) {
  args.push_back(nullptr);
  std::fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) dup2(null, 1);
  int code = ntfsmend::run_ntfsmend(static_cast<int>(args.size()) - 1, const_cast<char**>(args.data()));
  std::fflush(stdout);
  if (saved >= 0) {
    dup2(saved, 1);
    close(saved);
  }
  if (null >= 0) close(null);
  return code;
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
  (void)run_quietly({"ntfsmend", "-y", "--fix-mft", "--rebuild-index", "--recover-orphans", "--sd-cleanup",
                     "--rebuild-bitmap", "--fix-sparse", "--aggressive", "--undo-file", undo_path.c_str(),
                     path.c_str()});
  // Every byte the repair wrote was saved first: the rollback brings the input's volume back.
  const bool wrote = lseek(undo, 0, SEEK_END) > 32;
  if (wrote) {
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
