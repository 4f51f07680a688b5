/*
 * Runs file, folder and disk-image operations with the rights of the user at the other end of the
 * pipe. Each function wraps one qvwin call in a lambda and passes it to as_app_user, which
 * impersonates, runs it and reverts. Results are nested: the outer error means the impersonation
 * failed and nothing ran, the inner one is the operation's own failure.
 */
#include "engine/core/app_user.hpp"

#include <filesystem>

#include "qvwin/disks/disk_enum.hpp"
#include "qvwin/base/system_helpers.hpp"
#include "qvwin/base/win_error.hpp"

namespace engine {
namespace {

// Runs `inner` as the pipe client; the impersonation ends when the guard goes, also on a crash.
template <typename Inner>
auto as_app_user(const qvwin::PipeConnection& connection, Inner inner)
    -> std::expected<decltype(inner()), ImpersonationFailed> {
    auto guard = qvwin::impersonate_pipe_client(connection);
    if (!guard) return std::unexpected(ImpersonationFailed{guard.error()});
    // The result is built before `guard` is destroyed, so the whole of `inner` runs impersonated.
    return inner();
}

}  // namespace

std::expected<std::vector<std::uint32_t>, ImpersonationFailed> as_app_user_volume_disks(
    const qvwin::PipeConnection& connection, std::string_view path) {
    return as_app_user(connection, [&] { return qvwin::volume_disks_of_path(path); });
}

std::expected<std::expected<void, qvproto::IoError>, ImpersonationFailed> as_app_user_prepare_folder(
    const qvwin::PipeConnection& connection, std::string_view folder) {
    return as_app_user(connection, [&]() -> std::expected<void, qvproto::IoError> {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(folder), ec);
        // An existing folder is no error: create_directories then returns false but leaves `ec`
        // clear, so `ec` decides and not the return value.
        if (ec) return std::unexpected(qvwin::os_error_from_errno(ec.value()));
        return qvwin::check_writable(folder);
    });
}

std::expected<std::expected<std::pair<std::string, qvwin::Fd>, qvproto::IoError>, ImpersonationFailed>
as_app_user_file_identity(const qvwin::PipeConnection& connection, std::string_view path) {
    // The descriptor is returned with the identity, so it outlives the impersonation it was
    // obtained under.
    return as_app_user(connection, [&] { return qvwin::file_identity(path); });
}

std::expected<std::expected<std::shared_ptr<qvwin::RawDisk>, qvwin::OpenDiskError>, ImpersonationFailed>
as_app_user_open_image(const qvwin::PipeConnection& connection, std::string_view path, bool writable) {
    return as_app_user(connection, [&] { return qvwin::open_raw_disk(path, writable, false, false); });
}

}  // namespace engine
