#include "engine/core/commands.hpp"

#include <array>

#include <fmt/format.h>

#include "engine/core/disk_list.hpp"
#include "engine/core/drive_listing.hpp"
#include "engine/core/greeting.hpp"

namespace engine {
namespace {

using qvproto::EngineReply;

CommandResult<EngineReply> hello(CommandContext& c) {
    EngineReply reply;
    reply.fields = handle_hello(c.engine);
    return reply;
}

CommandResult<EngineReply> list_disks(CommandContext& c) {
    EngineReply reply;
    reply.disks = handle_list_disks(c.engine);
    return reply;
}

CommandResult<EngineReply> list_drives(CommandContext& c) {
    // Only the caller's own OS user's drives and rescues are shown.
    std::optional<uid_t> caller;
    if (c.connection.peer()) caller = c.connection.peer()->uid;
    EngineReply reply;
    reply.drives = handle_list_drives(c.engine, caller);
    reply.rescues = list_rescue_records_of(c.engine, caller);
    return reply;
}

// Commands whose handlers this engine does not have yet: an honest failure, never a success.
CommandResult<EngineReply> not_available(CommandContext& c) {
    return std::unexpected(command_failure(qvproto::StatusCode::Unavailable,
                                           fmt::format("{} is not available in this engine", c.request.operation)));
}

constexpr std::array<CommandEntry, 17> kCommands{{
    {"hello", CommandNeed::Nothing, hello},
    {"watch", CommandNeed::Nothing, nullptr},
    {"guest", CommandNeed::GuestRequestThenDrive, not_available},
    {"listDisks", CommandNeed::Nothing, list_disks},
    {"openDrive", CommandNeed::Drive, not_available},
    {"listDrives", CommandNeed::Nothing, list_drives},
    {"closeDrive", CommandNeed::Drive, not_available},
    {"ejectDrive", CommandNeed::Drive, not_available},
    {"stopRescue", CommandNeed::Drive, not_available},
    {"stopEngine", CommandNeed::Development, nullptr},
    {"startRescue", CommandNeed::Nothing, not_available},
    {"remountDrive", CommandNeed::Drive, not_available},
    {"unmountDrive", CommandNeed::Drive, not_available},
    {"showInFinder", CommandNeed::Drive, not_available},
    {"removeFromFinder", CommandNeed::Drive, not_available},
    {"showRescueInFinder", CommandNeed::Drive, not_available},
    {"removeRescueFromFinder", CommandNeed::Drive, not_available},
}};

}  // namespace

const CommandEntry* find_command(std::string_view word) {
    for (const auto& entry : kCommands)
        if (entry.word == word) return &entry;
    return nullptr;
}

}  // namespace engine
