// Opening a disk the engine serves and taking it away from Windows: a physical disk with its
// volumes locked and dismounted, an image file as the app's user.
#pragma once

#include <memory>
#include <string>

#include "engine/core/engine_state.hpp"
#include "qvwin/disks/raw_disk.hpp"
#include "qvwin/streams/pipes.hpp"

namespace engine {

CommandResult<std::shared_ptr<qvwin::RawDisk>> take_disk_from_windows(const std::string& path, bool physical,
                                                                     bool writable, bool force,
                                                                     const qvwin::PipeConnection& connection);
// The Windows volumes of a taken disk that could not be opened for locking.
void log_unlocked_volumes(EngineState& engine, const std::string& name, qvwin::RawDisk& disk);

}  // namespace engine
