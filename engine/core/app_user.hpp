// Files and folders an application names are reached with its own user's rights: each
// operation runs while impersonating the pipe client and always reverts.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvproto/byte_stream.hpp"
#include "qvwin/base/fd.hpp"
#include "qvwin/streams/pipe_client_identity.hpp"
#include "qvwin/streams/pipes.hpp"
#include "qvwin/disks/raw_disk.hpp"

namespace engine {

// Impersonation failed: the callers answer 3304 with the error's text.
struct ImpersonationFailed {
    qvproto::IoError error;
};

std::expected<std::vector<std::uint32_t>, ImpersonationFailed> as_app_user_volume_disks(
    const qvwin::PipeConnection& connection, std::string_view path);
std::expected<std::expected<void, qvproto::IoError>, ImpersonationFailed> as_app_user_prepare_folder(
    const qvwin::PipeConnection& connection, std::string_view folder);
std::expected<std::expected<std::pair<std::string, qvwin::Fd>, qvproto::IoError>, ImpersonationFailed>
as_app_user_file_identity(const qvwin::PipeConnection& connection, std::string_view path);
std::expected<std::expected<std::shared_ptr<qvwin::RawDisk>, qvwin::OpenDiskError>, ImpersonationFailed>
as_app_user_open_image(const qvwin::PipeConnection& connection, std::string_view path, bool writable);

}  // namespace engine
