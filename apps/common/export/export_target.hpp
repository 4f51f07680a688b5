// Files of the target folder, reached piece by piece without following a symbolic link, so that
// neither a journal nor a planted link can lead a copy outside the folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "qvwin/base/fd.hpp"

namespace apps {

struct TargetError {
    std::filesystem::path path;
    int error = 0;
};

enum class TargetOpen {
    // Only a file that is already there.
    Existing,
    // Only a file that this call creates.
    CreateNew,
};

// Creates missing folders on the way; never truncates.
std::expected<qvwin::Fd, TargetError> open_target_file(const std::filesystem::path& target,
                                                       std::string_view local_path,
                                                       TargetOpen how);
// Reads from offset 0 until `length` bytes or the end, in pieces of `buffer_bytes`; feeds each
// piece to `take`. The error is an errno value; ECANCELED when `keep_going` said no before a piece.
std::expected<std::uint64_t, int> read_target_prefix(
    int fd, std::uint64_t length, std::size_t buffer_bytes,
    const std::function<void(std::span<const std::uint8_t>)>& take,
    const std::function<bool()>& keep_going = {});
bool is_disk_full_error(int error);

// The name a copy is written under beside its own until it is verified, so that a copy cut short
// never looks finished. Planning reserves it for the record, like its own name.
std::string partial_copy_path(std::string_view local_path);
// Renames within the target without ever replacing what lies at `to` (the error is then EEXIST),
// unless `replace` says that what lies there is an earlier copy of the same record.
std::expected<void, int> rename_in_target(const std::filesystem::path& from,
                                          const std::filesystem::path& to, bool replace);

}  // namespace apps
