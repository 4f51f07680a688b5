#include "apps/common/export/engine_export_source.hpp"
#include "qvproto/try.hpp"

#include <chrono>
#include <limits>

namespace apps {

namespace {

// A read's or listing's code as a guest error number or engine status; anything wider fails
// only its item.
std::int32_t read_error_code(std::int64_t code) {
    bool fits = code >= std::numeric_limits<std::int32_t>::min() &&
                code <= std::numeric_limits<std::int32_t>::max();
    return fits ? static_cast<std::int32_t>(code) : -1;
}

}  // namespace

std::expected<std::vector<DirEntry>, ReadError> EngineExportSource::list_directory(
    std::string_view folder) {
    // A page the guest keeps waiting on a silent disk pauses the copy, as a read does.
    if (!listing_) listing_ = side_session(session_);
    listing_->rescue = session_.rescue;
    auto entries = read_folder(*listing_, folder, std::chrono::milliseconds(kExportReadTimeoutMs));
    if (!entries)
        return std::unexpected(ReadError{entries.error().message, read_error_code(entries.error().code)});
    return std::move(*entries);
}

std::expected<std::string, ReadError> EngineExportSource::read_range(std::string_view path,
                                                                     std::uint64_t offset,
                                                                     std::uint64_t length,
                                                                     std::uint32_t timeout_ms) {
    auto bytes = read_guest_file(session_, path, offset, length, timeout_ms);
    if (!bytes) {
        return std::unexpected(ReadError{bytes.error().message, read_error_code(bytes.error().code)});
    }
    return std::string(bytes->begin(), bytes->end());
}

std::expected<std::string, std::string> EngineExportSource::hash_file(std::string_view path,
                                                                      std::uint32_t timeout_ms) {
    auto hash = hash_guest_file(session_, path, timeout_ms);
    KV_TRY(hash);
    return hash->digest;
}

}  // namespace apps
