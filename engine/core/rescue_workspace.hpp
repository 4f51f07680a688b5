// The results folder of a rescue: an app-given folder, checked and held as the app's user,
// or the engine's default folder for the rescue's slot.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/engine_state.hpp"
#include "qvwin/streams/pipes.hpp"

namespace engine {

// The folder must be absolute, off every physical-disk source (also once links are followed),
// writable and the app user's own folder; the result holds it for the rescue's life.
CommandResult<WorkspaceLock> check_workspace(EngineState& engine, const std::string& text,
                                             const std::vector<std::uint32_t>& source_disks,
                                             const qvwin::PipeConnection& connection);
// "workspace" inside "Rescue {slot}" in the data folder ("workspace-{uid}" for a user other
// than root): the app's user's own folder, mode 0700; a folder of that name that belongs to
// anyone else, or is no folder, is refused.
CommandResult<std::filesystem::path> default_workspace(EngineState& engine, unsigned slot,
                                                                 const qvwin::PipeConnection& connection);

}  // namespace engine
