#include "engine/core/drive_close.hpp"

#include <fmt/format.h>

namespace engine {

CommandResult<void> close_drive(EngineState& engine, const std::string& id, bool /*mark_ejected*/) {
    {
        std::lock_guard g(engine.drives_lock);
        if (!engine.drives.drives.contains(id))
            return std::unexpected(command_failure(qvproto::StatusCode::NotFound, fmt::format("No drive {}", id)));
    }
    // Served drives come with the drive sessions; until then none can be open here.
    return std::unexpected(command_failure(qvproto::StatusCode::Unavailable,
                                           fmt::format("closing {} is not available in this engine", id)));
}

}  // namespace engine
