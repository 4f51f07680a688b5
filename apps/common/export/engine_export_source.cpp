#include "apps/common/export/engine_export_source.hpp"
#include "apps/common/guest/guest_listing.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvproto/try.hpp"

#include <chrono>
#include <limits>

namespace apps {

namespace {

// The disk the rescue serves into its VM, as the agent names it.
constexpr std::string_view kServedDisk = "/dev/nbd0";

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

std::expected<bool, ReadError> EngineExportSource::disk_answers(std::uint32_t timeout_ms) {
    // The agent's read test drops the disk's cached blocks before it reads, all but those the
    // mounted file system holds (its first block among them): only a sample past the first
    // counts, and two that fail end the test.
    auto reply = guest_call(session_, qvproto::GuestOp::readTest,
                            {{"device", std::string(kServedDisk)},
                             {"samples", "5"},
                             {"sample_bytes", "4096"},
                             {"sequential_mib", "0"},
                             {"max_failures", "2"},
                             {"timeout_ms", std::to_string(timeout_ms)}});
    if (!reply) return std::unexpected(ReadError{reply.error().message, read_error_code(reply.error().code)});
    const std::string_view body(reinterpret_cast<const char*>(reply->body.data()), reply->body.size());
    for (const GuestRecord& record : parse_guest_records(body)) {
        const std::string_view result = record_text(record, qvproto::read_test::result);
        const std::string_view offset = record_text(record, qvproto::read_test::offset);
        if (record_text(record, qvproto::read_test::kind) == "sample" && !offset.empty() && offset != "0" &&
            (result == "ok" || result == "slow"))
            return true;
    }
    return false;
}

}  // namespace apps
