// The records of the served drives and rescues, for `listDrives` and for shutdown.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "engine/core/engine_state.hpp"

namespace engine {

// In id order. With a caller, only the drives that caller's OS user opened.
std::vector<qvproto::DriveRecord> handle_list_drives(EngineState& engine, std::optional<uid_t> caller);
std::vector<qvproto::RescueRecord> list_rescue_records(EngineState& engine);
std::vector<qvproto::RescueRecord> list_rescue_records_of(EngineState& engine, std::optional<uid_t> caller);

}  // namespace engine
