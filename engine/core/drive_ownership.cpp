/*
 * Decides which drives, guest devices and guest paths an app may use. find_own_drive matches a
 * request to a drive by app and OS user; drive_reach collects what that drive gives access to, and
 * check_guest_request_paths holds a request's paths and device against it. Both find_own_drive and
 * drive_reach read the drives table, so their callers must hold drives_lock. The path and device
 * checks compare text only and do not look at a file system.
 */
#include "engine/core/drive_ownership.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace engine {
namespace {

constexpr std::string_view kMapperPrefix = "/dev/mapper/";

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "/" followed by the components, with "." and empty ones dropped and ".." taking one back.
std::string normalised(std::string_view path) {
    // "/mnt/a/../b//c/." becomes "/mnt/b/c", and ".." at the root is dropped. Links are not
    // followed.
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        auto end = path.find('/');
        auto part = path.substr(0, end);
        path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (auto part : parts) out += "/" + std::string(part);
    return out.empty() ? "/" : out;
}

bool development_path(std::string_view path) {
    return path.starts_with("/proc/") || path.starts_with("/sys/") || path.starts_with("/run/kestrelvane/") ||
           path == "/etc/exports";
}

// `path` (normalised) is `folder` or lies beneath it.
bool within(std::string_view path, std::string_view folder) {
    // The slash test keeps /mnt/d10 out of /mnt/d1. An empty folder holds nothing. The index is in
    // range, because a path that starts with the folder and differs from it is longer.
    return !folder.empty() && (path == folder || (path.starts_with(folder) && path[folder.size()] == '/'));
}

}  // namespace

CommandResult<ServedDrive*> find_own_drive(std::map<std::string, ServedDrive>& drives, const std::string& id,
                                           const qvproto::ClientInfo& client, std::optional<uid_t> caller_uid) {
    auto found = drives.find(id);
    if (found == drives.end())
        return std::unexpected(command_failure(qvproto::StatusCode::NotFound, fmt::format("No drive {}", id)));
    // Both app and OS user must match, and a caller without a uid matches no owner.
    const auto& owner = found->second.record.owner;
    if (owner.bundle_id != client.bundle_id || caller_uid != found->second.owner_uid)
        return std::unexpected(command_failure(qvproto::StatusCode::NotOwner,
                                               fmt::format("Drive {} is in use by {}", id, owner.display_name),
                                               {{"owner", owner.bundle_id}, {"ownerName", owner.display_name}}));
    // Points into the table: valid only while the lock is held and the entry stays.
    return &found->second;
}

CommandResult<void> device_belongs_to_drive(std::string_view device, std::string_view guest_device,
                                            const std::vector<std::string>& mapper_devices) {
    const bool plain = device.find("..") == std::string_view::npos && device.find("//") == std::string_view::npos &&
                       !guest_device.empty() && !device.ends_with('/');
    // For /dev/nbd1, /dev/nbd1p2 passes, while /dev/nbd12 fails because the character after the
    // prefix is not "p".
    const bool partition = device.starts_with(guest_device) && device.size() > guest_device.size() + 1 &&
                           device[guest_device.size()] == 'p' && all_digits(device.substr(guest_device.size() + 1));
    // A mapper path counts only if it is in this drive's own list.
    const bool mapper = device.size() >= kMapperPrefix.size() && device.starts_with(kMapperPrefix) &&
                        std::find(mapper_devices.begin(), mapper_devices.end(), device) != mapper_devices.end();
    if (plain && (device == guest_device || partition || mapper)) return {};
    return std::unexpected(
        command_failure(qvproto::StatusCode::Refused, fmt::format("{} is not this drive", device)));
}

DriveReach drive_reach(const EngineState& engine, const ServedDrive& drive, std::optional<uid_t> caller_uid) {
    DriveReach reach{drive.record.guest_path, drive.record.guest_device, drive.mapper_devices, false, {}};
    // Every user's drives are mounted in the one guest: another user's way in would be theirs.
    reach.development_paths = engine.development && caller_uid == uid_t{0};
    // Other users' paths matter only where development paths are allowed, so they are not gathered
    // otherwise.
    if (!reach.development_paths) return reach;
    for (const auto& [id, other] : engine.drives.drives)
        if (other.owner_uid != *caller_uid && !other.record.guest_path.empty())
            reach.other_users_paths.push_back(normalised(other.record.guest_path));
    return reach;
}

CommandResult<void> check_guest_request_paths(const qvproto::TextMap& form, const DriveReach& reach) {
    auto on_other_users_drive = [&](const std::string& path) {
        return std::any_of(reach.other_users_paths.begin(), reach.other_users_paths.end(),
                           [&](const std::string& folder) { return within(path, folder); });
    };
    for (const char* key : {"path", "source", "destination", "target"}) {
        auto value = qvproto::text_map_get(form, key);
        if (!value || value->empty()) continue;
        // Judged in normalised form: "/mnt/d1/../d2" counts as "/mnt/d2" and so is not on a drive
        // mounted at /mnt/d1. The refusal quotes the text as given.
        const std::string path = normalised(*value);
        if (within(path, reach.guest_path)) continue;
        // For root in development mode these system paths pass as well, unless they lie on another
        // user's mounted drive.
        if (reach.development_paths && development_path(path) && !on_other_users_drive(path)) continue;
        return std::unexpected(
            command_failure(qvproto::StatusCode::Refused, fmt::format("{} is not on this drive", *value)));
    }
    auto device = qvproto::text_map_get(form, "device");
    // A request without a device, or with an empty one, passes on its paths alone.
    if (device && !device->empty()) return device_belongs_to_drive(*device, reach.guest_device, reach.mapper_devices);
    return {};
}

std::optional<std::string> mapper_device_path(const std::optional<std::string>& device) {
    // Anything but a /dev/mapper/ path without ".." becomes none instead of an error.
    if (!device || device->size() < 12 || !device->starts_with(kMapperPrefix) ||
        device->find("..") != std::string::npos)
        return std::nullopt;
    return device;
}

}  // namespace engine
