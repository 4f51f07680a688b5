// Recognising the file system or container at the start of a partition from its bytes.
// Pure: works on a byte buffer and reads nothing beyond `count`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace qvwin {

// Bytes the probe reads from the start of each partition.
inline constexpr std::size_t kProbeReadSize = 0x22000;

struct Identified {
    std::string file_system;
    std::string label;
};

std::optional<Identified> identify_file_system(const std::uint8_t* bytes, std::size_t count);
std::string volume_uuid_text(const std::string& file_system, const std::uint8_t* bytes,
                             std::size_t count);
std::string read_label(const std::uint8_t* bytes, std::size_t count, std::size_t offset,
                       std::size_t length);
std::string uuid_at(const std::uint8_t* bytes, std::size_t count, std::size_t offset);
std::string serial_text(const std::uint8_t* bytes, std::size_t count, std::size_t offset);
// Root-reserved bytes of an ext2/3/4 superblock view (byte 1024 is the superblock).
std::uint64_t ext_reserved_from_superblock(const std::uint8_t* bytes, std::size_t count);

// Bytes as UTF-8 with invalid sequences replaced by U+FFFD.
std::string utf8_lossy(const std::uint8_t* bytes, std::size_t count);
// Without white space at both ends.
std::string trim_white(std::string text);

}  // namespace qvwin
