// The application's way onto the engine pipe: pick the engine of the edition, start its
// service when it does not serve, make sure the server is the installed engine, and turn
// every transport problem into one failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "qvproto/byte_stream.hpp"
#include "qvproto/json_value.hpp"
#include "qvproto/reason_codes.hpp"
#include "qvproto/records.hpp"
#include "qvproto/reply_reading.hpp"
#include "qvproto/text_map.hpp"
#include "qvwin/streams/pipes.hpp"

namespace apps {

struct EngineError {
    std::string message;
    std::int64_t code = 0;
    qvproto::TextMap fields;
};
// The failure's `reason` field (qvproto/reason_codes.hpp), or the empty text.
std::string failure_reason(const EngineError& error);

// Set on a failure of the app's own link, never on an engine's reply (whose 3305 says the VM,
// guest or disk cannot answer now): kLinkBroken when the engine went away, kLinkSlow when its
// answer did not come within the call's deadline (the link and its rescue serve on).
inline constexpr std::string_view kOwnLinkField = "ownLink";
inline constexpr std::string_view kLinkBroken = "broken";
inline constexpr std::string_view kLinkSlow = "slow";
// Whether the failure is an answer that did not come in time on a link that serves on.
bool is_slow_answer(const EngineError& error);

struct EngineEndpoint {
    std::string_view service;
    std::string_view pipe;
};

// One open connection; dropping it closes the pipe (a client never flushes or disconnects).
struct EngineLink {
    qvproto::ClientInfo client;
    qvwin::PipeConnection pipe;
    bool broken = false;
    // Bytes the last read took from the pipe beyond what the reply reader asked for: a reply
    // is read in one go where it fits, so the wait for it is one call.
    std::vector<std::byte> read_ahead;
    std::size_t read_ahead_at = 0;
    // Replies of calls that stopped waiting before their reply began: the engine still sends
    // them, so they are read off before the next call's own.
    std::size_t late_replies = 0;
    // The memory of a reply's text, and of a guest reply's body handed back once read: the next
    // reply is read and decoded into them, not into fresh memory (the pages of a large listing
    // and the pieces of a file, one after another).
    qvproto::ReplyReadRooms reply_rooms;
};

EngineEndpoint engine_endpoint(std::string_view edition);
std::expected<qvwin::PipeConnection, EngineError> connect_engine(std::string_view edition);
std::expected<EngineLink, EngineError> open_engine_link(const qvproto::ClientInfo& client);
EngineError broken_link_error(const qvproto::IoError& failure);
EngineError slow_answer_error();
// "<Program Files>\Kestrelvane\" in lower case; Program Files is H/Program Files here.
std::string engine_folder_prefix();
// Whether a pipe server passes the installation check, for an app run from own_path.
bool server_accepted(std::string_view own_path, std::string_view prefix,
                     std::optional<std::uint32_t> service_pid, std::uint32_t server_pid,
                     const std::optional<std::string>& server_image);
// A failure message in the current language: the engine writes some of its own texts, whole,
// in the app's source language. Texts with an argument are put in the current language where
// their failure is known, by its reason code (engine_session.cpp) or by the app itself.
std::string engine_state_text(std::string_view message);

}  // namespace apps
