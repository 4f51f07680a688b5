/*
 * Takes the claim on a disk for an app, or explains who has it, and checks that an opened image is
 * the one claimed. A caller claims first, opens the disk, then passes the claim's id and the
 * opened disk to check_claim_covers.
 */
#include "engine/core/disk_claiming.hpp"

#include <variant>

#include <fmt/format.h>

namespace engine {

CommandResult<qvwin::DiskClaim> claim_for_app(EngineState& engine, const std::string& disk_path,
                                              const qvproto::ClientInfo& client) {
    const qvwin::ClaimHolder me{engine.rescue ? "rescue" : "disk", client.bundle_id, client.display_name};
    auto created = qvwin::create_claim(qvwin::claim_id(disk_path), me);
    // The result holds either the new claim, which moves to the caller, or the holder that was
    // there first.
    if (auto* claim = std::get_if<qvwin::DiskClaim>(&created)) return std::move(*claim);

    const auto& holder = std::get<qvwin::ClaimHolder>(created);
    const std::string name = holder.owner_name.empty() ? "another Kestrelvane app" : holder.owner_name;
    qvproto::TextMap fields{{"engine", holder.engine}, {"owner", holder.owner}, {"ownerName", holder.owner_name}};
    if (holder.engine == "rescue")
        return std::unexpected(command_failure(qvproto::StatusCode::HeldByRescue,
                                               fmt::format("{} is being recovered by {}", disk_path, name),
                                               std::move(fields)));
    // With no owner name and engine "disk" the text ends "is in use by another Kestrelvane app
    // (disk engine)"; the fields still carry the holder's raw values, empty ones included.
    return std::unexpected(command_failure(
        qvproto::StatusCode::Busy,
        fmt::format("{} is in use by {} ({} engine)", disk_path, name, holder.engine.empty() ? "another" : holder.engine),
        std::move(fields)));
}

CommandResult<void> check_claim_covers(const std::string& claim_id, const std::string& disk_path,
                                      const qvwin::RawDisk& disk) {
    // The identity is taken from the open handle, not from the path, so a renamed or replaced file
    // cannot change the answer. Physical disks pass without this comparison.
    if (disk.physical || qvwin::image_claim_id(disk.handle.get()) == claim_id) return {};
    // The name led to another file by the time it was opened: a race with whoever put it there.
    return std::unexpected(command_failure(
        qvproto::StatusCode::Busy,
        fmt::format("{} is in use by another Kestrelvane app (another engine)", disk_path),
        {{"engine", ""}, {"owner", ""}, {"ownerName", ""}}));
}

}  // namespace engine
