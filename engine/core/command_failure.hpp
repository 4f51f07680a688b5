// The failed result of an engine command: a message, a status number and fields.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qvproto/engine_messages.hpp"
#include "qvproto/guest_client.hpp"
#include "qvproto/reason_codes.hpp"
#include "qvproto/text_map.hpp"

namespace engine {

struct CommandFailure {
    std::string message;
    std::int64_t code = qvproto::status_number(qvproto::StatusCode::BadRequest);
    qvproto::TextMap fields;
};

template <typename T>
using CommandResult = std::expected<T, CommandFailure>;

CommandFailure command_failure(qvproto::StatusCode code, std::string message, qvproto::TextMap fields = {});
// The `reason` field of a failure, its code one of qvproto/reason_codes.hpp.
qvproto::TextMap::value_type reason_field(std::string_view code);
qvproto::EngineReply failure_reply(const CommandFailure& failure);
// A guest refusal keeps the guest's status, message and reason; a connection failure is 3305.
CommandFailure guest_failure(const qvproto::GuestError& error);
// The failure's `reason` field, or the empty text.
std::string failure_reason(const CommandFailure& failure);

}  // namespace engine
