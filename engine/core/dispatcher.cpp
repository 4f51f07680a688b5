/*
 * Takes one connected program from the client test to the close of its connection. dispatch_client
 * looks up the peer's process and image, then refuses it or gives it a connection id and hands it
 * to serve_requests, which reads a frame, checks it, runs the handler and writes the reply before
 * reading on. A request that fails a check is answered and the loop continues; a failed read or a
 * foreign frame kind ends it. watch and stopEngine are handled in the loop itself, because they
 * can end it. After the loop, the connection's rescues are ended by that id.
 */
#include "engine/core/dispatcher.hpp"

#include <unistd.h>

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "engine/core/commands.hpp"
#include "engine/core/crash_hook.hpp"
#include "engine/core/engine_names.hpp"
#include "engine/core/request_frames.hpp"
#include "engine/core/request_stream.hpp"
#include "engine/core/rescue_stop.hpp"
#include "engine/core/stop_flag.hpp"
#include "qvproto/pipe_frame.hpp"
#include "qvproto/reply_frame.hpp"
#include "qvwin/base/system_helpers.hpp"
#include "qvwin/base/utf8_text.hpp"
#include "qvwin/streams/hvsock_buffers.hpp"

namespace engine {
namespace {

using qvproto::EngineReply;
using qvproto::StatusCode;

// Counts up from 1 across the whole process, so 0 is not handed out and connections open at the
// same time have different ids.
std::atomic<std::uint64_t> g_next_connection_id{1};

// Room for a whole reply of a 1 MiB guest read (base64 and JSON around it), so it leaves in one
// send instead of in default-sized pieces, each a wake-up of both sides.
constexpr int kReplySendBuffer = 4 << 20;

// A frame write; false when the connection is to end.
bool write_reply(qvwin::PipeConnection& connection, EngineReply reply, qvproto::ReplyRooms* rooms = nullptr) {
    // Stands in when the caller keeps no rooms of its own, as for the short error replies.
    qvproto::ReplyRooms fresh;
    auto written = qvproto::write_reply_frame(connection, std::move(reply), rooms != nullptr ? *rooms : fresh);
    if (written) return true;
    // InvalidInput is taken to mean that the reply does not fit a frame: the client gets a short
    // BadRequest instead and the connection lives on if that write succeeds. Any other error ends
    // the connection.
    if (written.error().kind != qvproto::IoErrorKind::InvalidInput) return false;
    auto too_large = qvproto::error_reply(
        StatusCode::BadRequest,
        fmt::format("the reply is too large ({}): ask for less at a time", written.error().to_string()));
    return qvproto::write_pipe_frame(connection, qvproto::kFrameReply, qvproto::encode_reply(too_large)).has_value();
}

// The full reason, with pid and path, goes to the log only; the client gets one fixed text
// whatever the cause.
void refuse(EngineState& engine, qvwin::PipeConnection& connection, const std::string& reason) {
    log_line(engine, fmt::format("Refused a client: {}", reason));
    (void)qvproto::write_pipe_frame(connection, qvproto::kFrameReply,
                                    qvproto::encode_reply(qvproto::error_reply(StatusCode::Refused,
                                                                               "not a Kestrelvane program")));
    connection.flush_on_close = false;
    qvwin::pipe_close(connection);
}

// An empty drive name counts as missing. The guest request is tested first, so a request lacking
// both is told about the guest request.
std::optional<CommandFailure> missing_need(const CommandEntry& entry, const qvproto::EngineRequest& request) {
    bool drive_missing = !request.drive || request.drive->empty();
    if (entry.need == CommandNeed::GuestRequestThenDrive && !request.guest_request)
        return command_failure(StatusCode::BadRequest, "missing guest request");
    if ((entry.need == CommandNeed::GuestRequestThenDrive || entry.need == CommandNeed::Drive) && drive_missing)
        return command_failure(StatusCode::BadRequest, "missing drive");
    return std::nullopt;
}

// Only these two operations leave a line here. image_path may be empty in development mode, where
// a failed lookup does not refuse the client.
void log_request(EngineState& engine, const qvproto::EngineRequest& request, const std::string& image_path) {
    if (request.operation == "openDrive")
        log_line(engine, fmt::format("openDrive {} from {} ({})", request.drive.value_or(""),
                                     request.client.bundle_id, image_path));
    else if (request.operation == "startRescue")
        log_line(engine, fmt::format("startRescue from {} ({})", request.client.bundle_id, image_path));
}

// An exception of a handler stops here: it is logged if there is a log, and the client gets a
// Refused reply, so one failing request does not end the connection. An ordinary failure result is
// turned into a reply without a crash entry.
EngineReply run_handler(const CommandEntry& entry, CommandContext& context) {
    try {
        auto result = entry.handler(context);
        if (result) return std::move(*result);
        return failure_reply(result.error());
    } catch (const std::exception& e) {
        if (context.engine.log) log_crash(*context.engine.log, e.what());
    } catch (...) {
        if (context.engine.log) log_crash(*context.engine.log, "an unknown failure");
    }
    return qvproto::error_reply(StatusCode::Refused, "the engine failed while handling this request (see its log)");
}

// The connection becomes an event stream for good; it is never read again. The watcher is listed
// before it is answered, so no event after the answer passes it by; one sent in between waits in
// its channel until the answer is out.
void watch_events(EngineState& engine, qvwin::PipeConnection& connection) {
    auto [sender, receiver] = event_channel(kMaxQueuedEvents, kMaxQueuedEventBytes);
    // The cut holds the connection by reference; the connection belongs to dispatch_client, which
    // outlives this loop.
    receiver.set_cut([&connection] { connection.shutdown(); });
    const std::optional<uid_t> user = connection.peer() ? std::optional<uid_t>(connection.peer()->uid) : std::nullopt;
    if (!add_watcher(engine, std::move(sender), user)) {
        (void)write_reply(connection, qvproto::error_reply(StatusCode::LimitReached,
                                                           "this user has too many watching connections open"));
        return;
    }
    if (!write_reply(connection, EngineReply{})) return;
    qvproto::EngineEvent heartbeat;
    heartbeat.kind = "heartbeat";
    for (;;) {
        // When no event comes within heartbeat_interval a heartbeat goes out instead, so an idle
        // stream still writes regularly and a client that has gone shows up as a failed write.
        auto [status, event] = receiver.receive_for(engine.heartbeat_interval);
        if (status == ReceiveStatus::Closed) return;
        const auto& frame = status == ReceiveStatus::Event ? event : qvproto::encode_event(heartbeat);
        if (!qvproto::write_pipe_frame(connection, qvproto::kFrameEvent, frame)) return;
    }
}

// Stopping closes every user's drives and rescues: only root and the user the engine runs as may.
bool may_stop_engine(const qvwin::PipeConnection& connection) {
    // A connection without a known peer may not stop the engine.
    const auto peer = connection.peer();
    return peer && (peer->uid == 0 || peer->uid == ::geteuid());
}

void serve_requests(EngineState& engine, qvwin::PipeConnection& connection, std::uint64_t connection_id,
                    const std::string& image_path) {
    RequestStream requests(connection);
    qvproto::ReplyRooms rooms;
    // Without a peer the user is the uid -1, which keeps such a connection apart from root's uid
    // 0.
    const uid_t user = connection.peer() ? connection.peer()->uid : static_cast<uid_t>(-1);
    for (;;) {
        auto read = read_request_frame(engine, requests, user);
        if (!read) {
            if (read.error().logged()) log_line(engine, read.error().message);
            return;
        }
        // A busy read carries a text instead of a request to run; the client is told Unavailable
        // and may send its next request.
        if (read->busy) {
            if (!write_reply(connection, qvproto::error_reply(StatusCode::Unavailable, *read->busy))) return;
            continue;
        }
        const qvproto::PipeFrame& frame = read->frame;
        if (frame.kind != qvproto::kFrameRequest) return;
        auto request = qvproto::decode_request(frame.value);
        if (!request) {
            (void)write_reply(connection, qvproto::error_reply(StatusCode::BadRequest,
                                                               fmt::format("unreadable request: {}", request.error())));
            continue;
        }
        const CommandEntry* entry = find_command(request->operation);
        // A development command outside development mode gets the same answer as an unknown word,
        // so the reply does not reveal that it exists.
        if (entry == nullptr || (entry->need == CommandNeed::Development && !engine.development)) {
            if (!write_reply(connection, qvproto::error_reply(StatusCode::BadRequest,
                                                              fmt::format("unknown operation {}", request->operation))))
                return;
            continue;
        }
        if (auto missing = missing_need(*entry, *request)) {
            if (!write_reply(connection, failure_reply(*missing))) return;
            continue;
        }
        log_request(engine, *request, image_path);
        if (entry->word == "watch") {
            read->hold = ShareHold();  // the request is done; the watch lasts the connection's life
            return watch_events(engine, connection);
        }
        if (entry->word == "stopEngine") {
            if (!may_stop_engine(connection)) {
                log_line(engine, "Refused a stop request of another user");
                if (!write_reply(connection, qvproto::error_reply(StatusCode::Refused,
                                                                  "only root or the engine's own user may stop it")))
                    return;
                continue;
            }
            log_line(engine, "Stop requested by vanectl");
            (void)write_reply(connection, EngineReply{});
            // Set after the reply is written, so that the stop cannot overtake the answer to the
            // client that asked for it.
            set_registered_stop_flag();
            return;
        }
        CommandContext context{engine, *request, connection, connection_id, &rooms};
        // read lives until the end of this turn, so its hold covers both the handler and the
        // writing of the reply. The rooms are shared by the handlers and replies of this
        // connection, one request at a time.
        if (!write_reply(connection, run_handler(*entry, context), &rooms)) return;
    }
}

}  // namespace

// A process id is required even in development mode, which waives only the test of the path. An
// empty path gets its own text, with "(?)" in place of the image.
std::string client_refusal_reason(bool development, std::optional<std::uint32_t> process_id,
                                  const std::string& image_path, std::string_view root) {
    if (!process_id) return "no client process id";
    if (development) return {};
    if (image_path.empty()) return fmt::format("pid {} (?) is not installed as a Kestrelvane program", *process_id);
    auto path = qvwin::unicode_lower(image_path);
    auto prefix = qvwin::unicode_lower(root);
    if (path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0) return {};
    return fmt::format("pid {} ({}) is not installed as a Kestrelvane program", *process_id, image_path);
}

void dispatch_client(std::shared_ptr<EngineState> engine, qvwin::PipeConnection connection) {
    auto process_id = qvwin::pipe_client_process_id(connection);
    std::string image_path;
    // A failed lookup becomes an empty path, which client_refusal_reason refuses outside
    // development mode.
    if (process_id) image_path = qvwin::process_image_path(*process_id).value_or("");
    auto reason = client_refusal_reason(engine->development, process_id, image_path, install_root());
    if (!reason.empty()) return refuse(*engine, connection, reason);

    // The buffer is 4 MiB: a 1 MiB read, 1,048,576 bytes, becomes 1,398,104 characters in base64,
    // which leaves ample room for the JSON. Set only for accepted clients.
    qvwin::set_send_buffer_size(connection, kReplySendBuffer);
    auto connection_id = g_next_connection_id.fetch_add(1);
    serve_requests(*engine, connection, connection_id, image_path);
    // Runs after serve_requests returns, whichever way the loop ended, and before the connection
    // is closed. A refused client never gets this far, as it has no id.
    end_connection_rescues(*engine, connection_id);
    qvwin::pipe_close(connection);
}

}  // namespace engine
