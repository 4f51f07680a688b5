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

}  // namespace

CommandResult<ServedDrive*> find_own_drive(std::map<std::string, ServedDrive>& drives, const std::string& id,
                                           const qvproto::ClientInfo& client, std::optional<uid_t> caller_uid) {
    auto found = drives.find(id);
    if (found == drives.end())
        return std::unexpected(command_failure(qvproto::StatusCode::NotFound, fmt::format("No drive {}", id)));
    const auto& owner = found->second.record.owner;
    if (owner.bundle_id != client.bundle_id || caller_uid != found->second.owner_uid)
        return std::unexpected(command_failure(qvproto::StatusCode::NotOwner,
                                               fmt::format("Drive {} is in use by {}", id, owner.display_name),
                                               {{"owner", owner.bundle_id}, {"ownerName", owner.display_name}}));
    return &found->second;
}

CommandResult<void> device_belongs_to_drive(std::string_view device, std::string_view guest_device,
                                            const std::vector<std::string>& mapper_devices) {
    const bool plain = device.find("..") == std::string_view::npos && device.find("//") == std::string_view::npos &&
                       !guest_device.empty() && !device.ends_with('/');
    const bool partition = device.starts_with(guest_device) && device.size() > guest_device.size() + 1 &&
                           device[guest_device.size()] == 'p' && all_digits(device.substr(guest_device.size() + 1));
    const bool mapper = device.size() >= kMapperPrefix.size() && device.starts_with(kMapperPrefix) &&
                        std::find(mapper_devices.begin(), mapper_devices.end(), device) != mapper_devices.end();
    if (plain && (device == guest_device || partition || mapper)) return {};
    return std::unexpected(
        command_failure(qvproto::StatusCode::Refused, fmt::format("{} is not this drive", device)));
}

CommandResult<void> check_guest_request_paths(const EngineState& engine, const qvproto::TextMap& form,
                                              std::string_view guest_path, std::string_view guest_device,
                                              const std::vector<std::string>& mapper_devices) {
    for (const char* key : {"path", "source", "destination", "target"}) {
        auto value = qvproto::text_map_get(form, key);
        if (!value || value->empty()) continue;
        const std::string path = normalised(*value);
        if (engine.development && development_path(path)) continue;
        if (!guest_path.empty() &&
            (path == guest_path || (path.starts_with(guest_path) && path[guest_path.size()] == '/')))
            continue;
        return std::unexpected(
            command_failure(qvproto::StatusCode::Refused, fmt::format("{} is not on this drive", *value)));
    }
    auto device = qvproto::text_map_get(form, "device");
    if (device && !device->empty()) return device_belongs_to_drive(*device, guest_device, mapper_devices);
    return {};
}

std::optional<std::string> mapper_device_path(const std::optional<std::string>& device) {
    if (!device || device->size() < 12 || !device->starts_with(kMapperPrefix) ||
        device->find("..") != std::string::npos)
        return std::nullopt;
    return device;
}

}  // namespace engine
