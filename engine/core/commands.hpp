// The engine's command table: every command word, what the dispatcher checks before its
// handler runs, and the handler that answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/core/engine_state.hpp"
#include "qvproto/engine_messages.hpp"
#include "qvproto/reply_frame.hpp"
#include "qvwin/streams/pipes.hpp"

namespace engine {

// What a handler is given besides the engine.
struct CommandContext {
    EngineState& engine;
    const qvproto::EngineRequest& request;
    qvwin::PipeConnection& connection;
    std::uint64_t connection_id = 0;
    // Memory the connection keeps from one reply to the next; none where no connection keeps any.
    qvproto::ReplyRooms* rooms = nullptr;
};

enum class CommandNeed { Nothing, Drive, GuestRequestThenDrive, Development };

// Handlers answer with the whole successful reply, or one failure.
using CommandHandler = CommandResult<qvproto::EngineReply> (*)(CommandContext&);

struct CommandEntry {
    std::string_view word;
    CommandNeed need = CommandNeed::Nothing;
    CommandHandler handler = nullptr;  // none for watch and stopEngine: the dispatcher's own
};

// None for a word that is not in the table.
const CommandEntry* find_command(std::string_view word);

}  // namespace engine
