#include "apps/common/export/engine_export_source.hpp"

#include <limits>

namespace apps {

std::expected<std::vector<DirEntry>, std::string> EngineExportSource::list_directory(
    std::string_view folder) {
    return read_dir_page(session_, folder);
}

std::expected<std::string, ReadError> EngineExportSource::read_range(std::string_view path,
                                                                     std::uint64_t offset,
                                                                     std::uint64_t length,
                                                                     std::uint32_t timeout_ms) {
    auto bytes = read_guest_file(session_, path, offset, length, timeout_ms);
    if (!bytes) {
        // Codes outside the 32-bit range are no guest error number; they fail the file.
        std::int64_t code = bytes.error().code;
        bool fits = code >= std::numeric_limits<std::int32_t>::min() &&
                    code <= std::numeric_limits<std::int32_t>::max();
        return std::unexpected(
            ReadError{bytes.error().message, fits ? static_cast<std::int32_t>(code) : -1});
    }
    return std::string(bytes->begin(), bytes->end());
}

std::expected<std::string, std::string> EngineExportSource::hash_file(std::string_view path,
                                                                      std::uint32_t timeout_ms) {
    auto hash = hash_guest_file(session_, path, timeout_ms);
    if (!hash) return std::unexpected(hash.error());
    return hash->digest;
}

}  // namespace apps
