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
// Keeps an app's guest request to the drive's mount and devices.
CommandResult<void> check_guest_request_paths(const EngineState& engine, const qvproto::TextMap& form,
                                              std::string_view guest_path, std::string_view guest_device,
                                              const std::vector<std::string>& mapper_devices);
// A guest device path under /dev/mapper/ without "..", else none.
std::optional<std::string> mapper_device_path(const std::optional<std::string>& device);

}  // namespace engine
