#pragma once
// A 2 MiB NTFS volume built in memory from a fuzz input, for the ntfsmend targets. The input is a
// list of pieces: a little-endian 16-bit sector number (of 4096), a 16-bit length and that many
// bytes written there. So that a whole volume fits in a small input, length 0xFFFF stands for the
// default 128 KiB $UpCase table written from that sector on, and length 0xFFFE for a 16-bit count of
// sectors filled with the one byte after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "guest/ntfsmend/phases.hpp"

namespace ntfs_volume_input {

constexpr std::size_t kSector = 512;
constexpr std::size_t kVolumeSize = 4096 * kSector;
constexpr std::uint16_t kUpcasePiece = 0xFFFF;
constexpr std::uint16_t kFillPiece = 0xFFFE;

// Kept from run to run: a fresh 2 MiB each time costs more in page faults than the check itself.
inline std::vector<std::uint8_t>& volume_from(const std::uint8_t* data, std::size_t size) {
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

}  // namespace ntfs_volume_input
