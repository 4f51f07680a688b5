// Which texts name a disk the engine may serve: a physical drive that does not hold Windows,
// or an absolute path of an image file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/engine_state.hpp"

namespace engine {

struct DiskPathKind {
    std::optional<std::uint32_t> physical_number;  // none for an image file
};

CommandResult<DiskPathKind> check_disk_path(const EngineState& engine, const std::string& path);

}  // namespace engine
