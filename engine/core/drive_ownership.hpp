// Which app may act on a served drive, and which guest devices and paths belong to it.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/engine_state.hpp"

namespace engine {

// Called with the drives lock held. A caller of another OS user is refused like another app.
CommandResult<ServedDrive*> find_own_drive(std::map<std::string, ServedDrive>& drives, const std::string& id,
                                           const qvproto::ClientInfo& client, std::optional<uid_t> caller_uid);
// The drive's device, one of its partitions ("/dev/nbd0p2") or one of its mapper devices.
CommandResult<void> device_belongs_to_drive(std::string_view device, std::string_view guest_device,
                                            const std::vector<std::string>& mapper_devices);
// What an app's guest request on a drive may name.
struct DriveReach {
    std::string guest_path;
    std::string guest_device;
    std::vector<std::string> mapper_devices;
    // A development engine's way into the guest's own folders: for a root caller only, and never
    // onto these, the mounts of other users' drives.
    bool development_paths = false;
    std::vector<std::string> other_users_paths;
};

// Called with the drives lock held: what a guest request of `caller_uid` on `drive` may name.
DriveReach drive_reach(const EngineState& engine, const ServedDrive& drive, std::optional<uid_t> caller_uid);
// Keeps an app's guest request to the drive's mount and devices.
CommandResult<void> check_guest_request_paths(const qvproto::TextMap& form, const DriveReach& reach);
// A guest device path under /dev/mapper/ without "..", else none.
std::optional<std::string> mapper_device_path(const std::optional<std::string>& device);

}  // namespace engine
