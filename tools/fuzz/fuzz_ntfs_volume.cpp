// The whole check of ntfsmend (every phase, dry run) on a 2 MiB volume built in memory from the
// input (ntfs_volume_input.hpp), which it may never write.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "guest/ntfsmend/run.hpp"
#include "ntfs_volume_input.hpp"

using ntfs_volume_input::kVolumeSize;
using ntfs_volume_input::volume_from;

// The check's system log goes nowhere: without a log daemon each line would go to the console.
extern "C" void openlog(const char*, int, int) {}
extern "C" void syslog(int, const char*, ...) {}
extern "C" void closelog() {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t>& volume = volume_from(data, size);
  int device = memfd_create("volume", MFD_CLOEXEC);
  if (device < 0) return 0;
  if (pwrite(device, volume.data(), volume.size(), 0) != static_cast<ssize_t>(volume.size())) {
    close(device);
    return 0;
  }
  std::string path = "/proc/self/fd/" + std::to_string(device);
  const char* args[] = {"ntfsmend",      "-n",           "--fix-mft",        "--rebuild-index",
                        "--replay-log",  "--sd-cleanup", "--recover-orphans", "--rebuild-bitmap",
                        "--fix-sparse",  "--aggressive", path.c_str(),       nullptr};
  // The report goes nowhere; the fuzzer's own output stays on standard error.
  std::fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) dup2(null, 1);
  (void)ntfsmend::run_ntfsmend(static_cast<int>(std::size(args)) - 1, const_cast<char**>(args));
  std::fflush(stdout);
  if (saved >= 0) {
    dup2(saved, 1);
    close(saved);
  }
  if (null >= 0) close(null);
  static std::vector<std::uint8_t> after(kVolumeSize);
  if (pread(device, after.data(), after.size(), 0) != static_cast<ssize_t>(after.size()) || after != volume)
    __builtin_trap();  // a check wrote to the volume
  close(device);
  return 0;
}
