// The whole check of ntfsmend (every phase, dry run) on a 2 MiB volume built in memory from the
// input, which it may never write. The input is a list of pieces: a little-endian 16-bit sector
// number (of 4096), a 16-bit length and that many bytes written there. So that a whole volume fits
// in a small input, length 0xFFFF stands for the default 128 KiB $UpCase table written from that
// sector on, and length 0xFFFE for a 16-bit count of sectors filled with the one byte after it.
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

#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/run.hpp"

namespace {

constexpr std::size_t kSector = 512;
constexpr std::size_t kVolumeSize = 4096 * kSector;
constexpr std::uint16_t kUpcasePiece = 0xFFFF;
constexpr std::uint16_t kFillPiece = 0xFFFE;

// Kept from run to run: a fresh 2 MiB each time costs more in page faults than the check itself.
std::vector<std::uint8_t>& volume_from(const std::uint8_t* data, std::size_t size) {
  static std::vector<std::uint8_t> volume(kVolumeSize);
  std::fill(volume.begin(), volume.end(), std::uint8_t{0});
  std::size_t at = 0;
  while (at + 4 <= size) {
    const std::size_t offset = (static_cast<std::size_t>(data[at] | data[at + 1] << 8) % 4096) * kSector;
    const std::uint16_t length = static_cast<std::uint16_t>(data[at + 2] | data[at + 3] << 8);
    at += 4;
    if (length == kUpcasePiece) {
      static std::vector<std::uint16_t> table = [] {
        std::vector<std::uint16_t> built(65536);
        ntfsmend::build_default_upcase(built.data());
        return built;
      }();
      const std::size_t n = std::min(table.size() * 2, kVolumeSize - offset);
      std::memcpy(volume.data() + offset, table.data(), n);
      continue;
    }
    if (length == kFillPiece) {
      if (at + 3 > size) break;
      const std::size_t sectors = static_cast<std::size_t>(data[at] | data[at + 1] << 8);
      const std::size_t n = std::min(sectors * kSector, kVolumeSize - offset);
      std::memset(volume.data() + offset, data[at + 2], n);
      at += 3;
      continue;
    }
    const std::size_t n = std::min({static_cast<std::size_t>(length), size - at, kVolumeSize - offset});
    std::memcpy(volume.data() + offset, data + at, n);
    at += n;
  }
  return volume;
}

}  // namespace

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
