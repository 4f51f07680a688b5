/*
 * Turns the outcome of the engine's own preparation, or of a failed VM start, into what a command
 * answers: the ready value, or an Unavailable failure carrying the stored error text.
 */
#include "engine/core/vm_requirements.hpp"

namespace engine {

CommandResult<std::shared_ptr<const qvwin::HcsApi>> require_hcs(const EngineState& engine) {
    if (engine.hcs) return *engine.hcs;
    return std::unexpected(
        command_failure(qvproto::StatusCode::Unavailable, engine.hcs.error(), {reason_field(qvproto::reason::kVmpOff)}));
}

CommandResult<GuestImages> require_guest_images(const EngineState& engine) {
    if (engine.guest_images) return *engine.guest_images;
    return std::unexpected(command_failure(qvproto::StatusCode::Unavailable, engine.guest_images.error()));
}

CommandFailure vm_start_failure(const VmStartError& error) {
    qvproto::TextMap fields;
    // Without a problem code the fields stay empty and the message alone tells the cause.
    if (error.problem) fields.insert(reason_field(qvwin::problem_code_name(*error.problem)));
    return command_failure(qvproto::StatusCode::Unavailable, error.message, std::move(fields));
}

}  // namespace engine
