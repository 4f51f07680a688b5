/*
 * Builds CommandFailure values and turns them into replies; the reason code travels as an ordinary
 * entry of `fields`, written by reason_field or guest_failure and read back by failure_reason.
 */
#include "engine/core/command_failure.hpp"

namespace engine {

CommandFailure command_failure(qvproto::StatusCode code, std::string message, qvproto::TextMap fields) {
    return CommandFailure{std::move(message), qvproto::status_number(code), std::move(fields)};
}

qvproto::EngineReply failure_reply(const CommandFailure& failure) {
    return qvproto::error_reply(failure.code, failure.message, failure.fields);
}

CommandFailure guest_failure(const qvproto::GuestError& error) {
    if (error.kind == qvproto::GuestError::Kind::Guest) {
        CommandFailure failure{error.message, error.status, {}};
        // An empty reason adds no field; failure_reason answers the empty text either way.
        if (!error.reason.empty()) failure.fields.emplace(qvproto::reason::kField, error.reason);
        return failure;
    }
    // Any other kind carries no guest status, so only its message is kept.
    return command_failure(qvproto::StatusCode::Unavailable, error.message);
}

qvproto::TextMap::value_type reason_field(std::string_view code) {
    return {std::string(qvproto::reason::kField), std::string(code)};
}

std::string failure_reason(const CommandFailure& failure) {
    return qvproto::text_map_get(failure.fields, qvproto::reason::kField).value_or("");
}

}  // namespace engine
