// `openDrive`: a disk claimed, taken from Windows, served into the shared utility VM and
// mounted there; and starting or reusing that VM.
#pragma once

#include <memory>
#include <string>

#include "engine/core/engine_state.hpp"
#include "qvwin/streams/pipes.hpp"

namespace engine {

CommandResult<qvproto::DriveRecord> handle_open_drive(EngineState& engine, const std::string& disk_path,
                                                      const qvproto::ClientInfo& client,
                                                      const qvproto::TextMap& arguments,
                                                      const qvwin::PipeConnection& connection);
// Called with the operations lock held.
CommandResult<std::shared_ptr<UtilityVm>> ensure_drives_vm(EngineState& engine);

}  // namespace engine
