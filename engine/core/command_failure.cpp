#include "engine/core/command_failure.hpp"

namespace engine {

CommandFailure command_failure(qvproto::StatusCode code, std::string message, qvproto::TextMap fields) {
    return CommandFailure{std::move(message), qvproto::status_number(code), std::move(fields)};
}

qvproto::EngineReply failure_reply(const CommandFailure& failure) {
    return qvproto::error_reply(failure.code, failure.message, failure.fields);
}

CommandFailure guest_failure(const qvproto::GuestError& error) {
    if (error.kind == qvproto::GuestError::Kind::Guest) return CommandFailure{error.message, error.status, {}};
    return command_failure(qvproto::StatusCode::Unavailable, error.message);
}

}  // namespace engine
