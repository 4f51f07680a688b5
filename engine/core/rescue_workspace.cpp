/*
 * Settles where a rescue writes its results. A folder named by the app goes through a chain of
 * checks made as the app's user, and the handle and path found on the way come back as the lock
 * that holds it; each failure turns into a refusal before the VM is involved. Without such a
 * folder, a private one is made in the engine's data folder, named by slot and user.
 */
#include "engine/core/rescue_workspace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "engine/core/app_user.hpp"
#include "engine/core/ascii_text.hpp"
#include "qvproto/try.hpp"
#include "qvwin/base/system_helpers.hpp"
#include "qvwin/base/win_error.hpp"
#include "qvwin/compute/vm_share_support.hpp"
#include "qvwin/disks/disk_enum.hpp"

namespace engine {
namespace {

using qvproto::StatusCode;

// Shown to the user: the folder's disk cannot be handed to the recovery VM for writing, so another
// folder, such as one in Documents, should be chosen.
constexpr std::string_view kWorkspaceNotShareable =
    "不能把结果放在这个文件夹：它所在的磁盘不能交给恢复用的虚拟机写入。请换一个文件夹（例如“文档”里的文件夹）。";

// Refuses a path if any disk under its volume is a source: with sources {2}, a volume spanning
// disks 1 and 2 is refused. If the disks cannot be determined, the path is refused too, even when
// source_disks is empty.
CommandResult<void> check_off_sources(const std::string& path, const std::vector<std::uint32_t>& source_disks,
                                      const qvwin::PipeConnection& connection) {
    auto disks = as_app_user_volume_disks(connection, path);
    if (!disks) return std::unexpected(command_failure(StatusCode::Refused, disks.error().error.to_string()));
    for (auto number : *disks)
        if (std::find(source_disks.begin(), source_disks.end(), number) != source_disks.end())
            return std::unexpected(command_failure(
                StatusCode::Refused, fmt::format("the workspace {} is on disk {}, which is being recovered", path, number),
                {reason_field(qvproto::reason::kWorkspaceOnSource)}));
    return {};
}

// Turns "D:\out\" into "D:\out", so that a trailing separator alone does not count as a different
// path in the comparison below.
std::string without_trailing_separators(std::string text) {
    while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
    return text;
}

}  // namespace

CommandResult<WorkspaceLock> check_workspace(EngineState& engine, const std::string& text,
                                             const std::vector<std::uint32_t>& source_disks,
                                             const qvwin::PipeConnection& connection) {
    if (!qvwin::is_absolute_workspace(text))
        return std::unexpected(
            command_failure(StatusCode::BadRequest, fmt::format("the workspace must be an absolute path: {}", text)));
    // Comes before the folder is prepared, so that a path plainly on a source is refused before
    // anything is written there.
    KV_TRY(check_off_sources(text, source_disks, connection));

    auto prepared = as_app_user_prepare_folder(connection, text);
    if (!prepared) return std::unexpected(command_failure(StatusCode::Refused, prepared.error().error.to_string()));
    // Two results are nested: the outer failure was handled above, and this inner one is the
    // outcome for the folder itself, so its message names the path.
    if (!*prepared)
        return std::unexpected(command_failure(
            StatusCode::Refused, fmt::format("cannot write to the workspace {}: {}", text, prepared->error().to_string())));

    auto identity = as_app_user_file_identity(connection, text);
    if (!identity) return std::unexpected(command_failure(StatusCode::Refused, identity.error().error.to_string()));
    if (!*identity)
        return std::unexpected(command_failure(
            StatusCode::Refused,
            fmt::format("the workspace {} is not the app user's own folder: {}", text, identity->error().to_string()),
            {reason_field(qvproto::reason::kWorkspaceNoRights)}));
    WorkspaceLock lock{std::move((*identity)->first), std::move((*identity)->second)};
    // Found out here, before anything starts, and told in the user's words: the VM would fail
    // to start with a text only the log can explain.
    if (auto refusal = qvwin::vm_share_refusal(lock.handle)) {
        log_line(engine,
                 fmt::format("the workspace {} cannot be shared into the VM: {}", text, *refusal));
        return std::unexpected(command_failure(
            StatusCode::Refused,
            fmt::format("cannot write to the workspace {}: {}", text, kWorkspaceNotShareable),
            {reason_field(qvproto::reason::kWorkspaceNotShareable)}));
    }

    // The same check again, now on the path found through the open folder: a text on disk 1 may
    // lead through a link to a folder on source disk 2, which the first check could miss.
    KV_TRY(check_off_sources(lock.path, source_disks, connection));
    if (!same_ignoring_ascii_case(without_trailing_separators(text), lock.path))
        log_line(engine, fmt::format("workspace {} is {}", text, lock.path));
    return lock;
}

// For slot 1 and uid 501 the folder is "Rescue 1/workspace-501"; for uid 0 it is "Rescue
// 1/workspace".
CommandResult<std::filesystem::path> default_workspace(EngineState& engine, unsigned slot,
                                                                 const qvwin::PipeConnection& connection) {
    // One folder per user: a folder another user's rescue filled is never shared with this one.
    const auto peer = connection.peer();
    const uid_t uid = peer ? peer->uid : 0;
    const std::string name = uid == 0 ? std::string("workspace") : fmt::format("workspace-{}", uid);
    const auto folder = engine.data_folder / fmt::format("Rescue {}", slot) / name;
    auto cannot_create = [&](std::uint32_t error) {
        return std::unexpected(command_failure(
            StatusCode::Unavailable,
            fmt::format("cannot create {}: {}", folder.string(), qvwin::win_error(error).to_string())));
    };
    auto made = qvwin::make_private_folder(folder, uid, peer ? peer->gid : 0);
    if (!made) return cannot_create(made.error());
    return folder;
}

}  // namespace engine
