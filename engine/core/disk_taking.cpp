/*
 * Opens a disk for serving by one of two routes and turns the typed errors of that step into
 * command failures. A physical disk is opened directly, with the caller's force choice; an image
 * is opened through the connected client's identity. Both routes share open_failure, so the same
 * cause gives the same status. Volumes that stayed unlocked are read back from the opened disk for
 * the log.
 */
#include "engine/core/disk_taking.hpp"

#include <fmt/format.h>

#include "engine/core/app_user.hpp"
#include "qvwin/base/win_error.hpp"

namespace engine {
namespace {

using qvproto::StatusCode;
namespace reason = qvproto::reason;

// A volume in use is the one cause answered with Busy; the other kinds become Refused and differ
// in their fields.
CommandFailure open_failure(const qvwin::OpenDiskError& error) {
    if (const auto* locked = std::get_if<qvwin::LockFailed>(&error))
        return command_failure(
            StatusCode::Busy,
            fmt::format("Windows is using {} (error {}): close the programs using it, or force the dismount",
                        locked->text, locked->code),
            {reason_field(reason::kVolumeInUse), {std::string(reason::kVolumeField), locked->text}});
    if (const auto* not_ready = std::get_if<qvwin::NotReady>(&error))
        return command_failure(StatusCode::Refused, not_ready->detail,
                               {{"offline", not_ready->offline ? "1" : "0"},
                                reason_field(reason::kNotReady)});
    // std::get throws for any other alternative, so a further error kind needs its own branch
    // above this line.
    const auto& failed = std::get<qvwin::Failed>(error);
    // Windows error 21 says the disk is not ready, whichever step met it.
    if (failed.error == qvwin::kErrorNotReady)
        return command_failure(StatusCode::Refused, failed.text,
                               {reason_field(reason::kNotReady)});
    return command_failure(StatusCode::Refused, failed.text);
}

}  // namespace

CommandResult<std::shared_ptr<qvwin::RawDisk>> take_disk_from_windows(const std::string& path, bool physical,
                                                                     bool writable, bool force,
                                                                     const qvwin::PipeConnection& connection) {
    if (physical) {
        auto opened = qvwin::open_raw_disk(path, writable, true, force);
        if (!opened) return std::unexpected(open_failure(opened.error()));
        return *opened;
    }
    // Two results are nested: the outer one fails when the open could not be tried as the user,
    // the inner one carries the outcome of the open itself. force plays no part for an image.
    auto as_user = as_app_user_open_image(connection, path, writable);
    if (!as_user) return std::unexpected(command_failure(StatusCode::Refused, as_user.error().error.text));
    if (!*as_user) return std::unexpected(open_failure(as_user->error()));
    return **as_user;
}

void log_unlocked_volumes(EngineState& engine, const std::string& name, qvwin::RawDisk& disk) {
    std::vector<std::string> skipped;
    {
        // Copied under the lock, so that it is not held while the line is formatted and logged.
        std::lock_guard g(disk.skipped_lock);
        skipped = disk.skipped_volumes;
    }
    if (skipped.empty()) return;
    log_line(engine, fmt::format("{}: Windows volume(s) not locked: {}", name, fmt::join(skipped, ", ")));
}

}  // namespace engine
