// What every utility VM start needs from the engine: the Host Compute Service and the guest
// images found when the engine started.
#pragma once

#include <memory>

#include "engine/core/engine_state.hpp"

namespace engine {

// 3305 with the binding's failure text and the reason "vmpOff" when it could not be loaded.
CommandResult<std::shared_ptr<const qvwin::HcsApi>> require_hcs(const EngineState& engine);
// 3305 with the text of why the images were not found.
CommandResult<GuestImages> require_guest_images(const EngineState& engine);
// 3305 with the VM layer's message, and its problem code as `reason` when it has one.
CommandFailure vm_start_failure(const VmStartError& error);

}  // namespace engine
