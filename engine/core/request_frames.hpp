// Reading one client request under the engine's bounds: a frame that began must arrive within
// its time limit, the larger requests of all connections share one budget of bytes, each account
// its own part of it (charged as the bytes arrive, so a length announced costs nothing), and a
// request builds no more values than a command needs. No budget ends a connection: a request
// that finds no room is answered busy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <expected>
#include <string>

#include "engine/core/engine_state.hpp"
#include "engine/core/request_stream.hpp"
#include "engine/core/user_shares.hpp"
#include "qvproto/pipe_frame.hpp"

namespace engine {

struct RequestFrame {
    qvproto::PipeFrame frame;
    ShareHold hold;  // of the engine's request bytes, given back when the request is done
    // Set when the request found no room and was passed over: the words of the busy reply.
    std::optional<std::string> busy;
};

// Why a connection ends before its next request.
struct ConnectionEnd {
    enum class Cause {
        ClientGone,     // the client went away or sent no frame: nothing to log
        TooSlow,        // a request began and did not arrive in time
        TooManyValues,  // a request held more values than a command needs
    };
    Cause cause = Cause::ClientGone;
    std::string message;  // the log line, for every cause but ClientGone

    bool logged() const { return cause != Cause::ClientGone; }
};

// The next request, or why the connection ends.
std::expected<RequestFrame, ConnectionEnd> read_request_frame(EngineState& engine, RequestStream& stream, uid_t user);

}  // namespace engine
