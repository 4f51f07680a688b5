/*
 * Turns one engine request into a call of a drive, rescue, disk or guest handler and packs the
 * result into an EngineReply. find_command looks the word up in kCommands; the entry's need tells
 * the dispatcher what to check, and the entry's function then runs with a CommandContext. Each
 * function fills just the reply parts its command answers with and passes a handler's failure on.
 * No state is kept here: it lives in the engine and the connection.
 */
#include "engine/core/commands.hpp"

#include <array>

#include <fmt/format.h>

#include "engine/core/disk_list.hpp"
#include "engine/core/drive_close.hpp"
#include "engine/core/drive_listing.hpp"
#include "engine/core/drive_mount.hpp"
#include "engine/core/drive_open.hpp"
#include "engine/core/drive_unmount.hpp"
#include "engine/core/greeting.hpp"
#include "engine/core/guest_passthrough.hpp"
#include "engine/core/rescue_finder.hpp"
#include "engine/core/rescue_start.hpp"
#include "engine/core/rescue_stop.hpp"
#include "qvproto/try.hpp"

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

// Drives and rescues belong to the OS user of the connection that made them.
std::optional<uid_t> caller_uid(const CommandContext& c) {
    // A connection without a known peer gives no uid rather than a default one, since 0 would mean
    // root.
    if (!c.connection.peer()) return std::nullopt;
    return c.connection.peer()->uid;
}

CommandResult<EngineReply> list_drives(CommandContext& c) {
    EngineReply reply;
    // Both lists are asked for with the caller's uid, so one reply covers the drives and the
    // rescues of the same user.
    reply.drives = handle_list_drives(c.engine, caller_uid(c));
    reply.rescues = list_rescue_records_of(c.engine, caller_uid(c));
    return reply;
}

// Shared ending of the commands that answer with a drive record. A failure leaves at KV_TRY, so
// the record is dereferenced only when there is one.
CommandResult<EngineReply> drive_reply(CommandResult<qvproto::DriveRecord> record) {
    KV_TRY(record);
    EngineReply reply;
    reply.drive = std::move(*record);
    return reply;
}

// `request.drive` is dereferenced unchecked here and in the other drive and rescue functions; that
// holds only because their table entries carry CommandNeed::Drive or GuestRequestThenDrive.
CommandResult<EngineReply> open_drive(CommandContext& c) {
    return drive_reply(
        handle_open_drive(c.engine, *c.request.drive, c.request.client, c.request.arguments, c.connection));
}

CommandResult<EngineReply> remount_drive(CommandContext& c) {
    return drive_reply(
        handle_remount_drive(c.engine, *c.request.drive, c.request.client, caller_uid(c), c.request.arguments));
}

CommandResult<EngineReply> unmount_drive(CommandContext& c) {
    // Only the text "1" forces; a missing argument or any other value means an ordinary unmount.
    const bool force = qvproto::text_map_get(c.request.arguments, "force") == "1";
    return drive_reply(handle_unmount_drive(c.engine, *c.request.drive, c.request.client, caller_uid(c), force));
}

CommandResult<EngineReply> show_in_finder(CommandContext& c) {
    return drive_reply(handle_show_in_finder(c.engine, *c.request.drive, c.request.client, caller_uid(c)));
}

CommandResult<EngineReply> remove_from_finder(CommandContext& c) {
    return drive_reply(handle_remove_from_finder(c.engine, *c.request.drive, c.request.client, caller_uid(c)));
}

// Serves both closeDrive and ejectDrive; the two differ only in the extra reply field, chosen by
// the request's own operation word.
CommandResult<EngineReply> close_or_eject(CommandContext& c) {
    auto closed = handle_close_drive(c.engine, *c.request.drive, CloseRequester{c.request.client, caller_uid(c)}, true);
    KV_TRY(closed);
    EngineReply reply;
    // The engine ejects nothing physically.
    if (c.request.operation == "ejectDrive") reply.fields = {{"ejected", "0"}};
    return reply;
}

CommandResult<EngineReply> guest(CommandContext& c) {
    // Needs both the guest request and the drive, which is why this command has a need of its own
    // in the table.
    const auto& args = *c.request.guest_request;
    const qvproto::GuestMessage request{args.command, args.request_id, 0, args.flags, args.body};
    // Without rooms the handler gets a null pointer; the test keeps a member's address from being
    // formed from a null `rooms`.
    auto reply = handle_guest(c.engine, request, *c.request.drive, c.request.client, caller_uid(c),
                              c.rooms != nullptr ? &c.rooms->guest_body : nullptr);
    KV_TRY(reply);
    EngineReply out;
    // GuestResponse takes the request id before the command, the GuestMessage above takes them the
    // other way round, so keep the orders apart when editing either.
    out.guest_response = qvproto::GuestResponse{reply->request_id, reply->command,
                                                static_cast<std::int32_t>(reply->status_code), reply->flags,
                                                std::move(reply->body)};
    return out;
}

CommandResult<EngineReply> start_rescue(CommandContext& c) {
    // Gets the connection and its id instead of a bare uid, and no drive id, as the rescue does
    // not exist yet.
    auto record = handle_start_rescue(c.engine, c.request.client, c.request.arguments, c.connection_id, c.connection);
    KV_TRY(record);
    EngineReply reply;
    reply.rescue = std::move(*record);
    return reply;
}

CommandResult<EngineReply> show_rescue_in_finder(CommandContext& c) {
    // For rescue commands `request.drive` carries the id of the rescue.
    auto record = handle_show_rescue_in_finder(c.engine, *c.request.drive, c.request.client, caller_uid(c),
                                               c.request.arguments);
    KV_TRY(record);
    EngineReply reply;
    reply.rescue = std::move(*record);
    return reply;
}

CommandResult<EngineReply> remove_rescue_from_finder(CommandContext& c) {
    auto record = handle_remove_rescue_from_finder(c.engine, *c.request.drive, c.request.client, caller_uid(c));
    KV_TRY(record);
    EngineReply reply;
    reply.rescue = std::move(*record);
    return reply;
}

CommandResult<EngineReply> stop_rescue(CommandContext& c) {
    auto stopped = handle_stop_rescue(c.engine, *c.request.drive, c.request.client, caller_uid(c));
    KV_TRY(stopped);
    // Success has nothing to report, so the reply stays empty.
    return EngineReply{};
}

// The size must match the number of rows: a missing row would leave an entry with an empty word
// and no handler, which find_command would return for an empty word. A null handler marks a word
// the dispatcher answers itself, so it must test for that before calling.
constexpr std::array<CommandEntry, 17> kCommands{{
    {"hello", CommandNeed::Nothing, hello},
    {"watch", CommandNeed::Nothing, nullptr},
    {"guest", CommandNeed::GuestRequestThenDrive, guest},
    {"listDisks", CommandNeed::Nothing, list_disks},
    {"openDrive", CommandNeed::Drive, open_drive},
    {"listDrives", CommandNeed::Nothing, list_drives},
    {"closeDrive", CommandNeed::Drive, close_or_eject},
    {"ejectDrive", CommandNeed::Drive, close_or_eject},
    {"stopRescue", CommandNeed::Drive, stop_rescue},
    {"stopEngine", CommandNeed::Development, nullptr},
    {"startRescue", CommandNeed::Nothing, start_rescue},
    {"remountDrive", CommandNeed::Drive, remount_drive},
    {"unmountDrive", CommandNeed::Drive, unmount_drive},
    {"showInFinder", CommandNeed::Drive, show_in_finder},
    {"removeFromFinder", CommandNeed::Drive, remove_from_finder},
    {"showRescueInFinder", CommandNeed::Drive, show_rescue_in_finder},
    {"removeRescueFromFinder", CommandNeed::Drive, remove_rescue_from_finder},
}};

}  // namespace

// Matches the exact word, case included, so "listdisks" finds nothing. The pointer leads into the
// constant table and stays valid for the whole run.
const CommandEntry* find_command(std::string_view word) {
    for (const auto& entry : kCommands)
        if (entry.word == word) return &entry;
    return nullptr;
}

}  // namespace engine
