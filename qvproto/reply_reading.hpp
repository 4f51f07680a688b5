// Reply frames read on the application side with the body of a guest response decoded straight
// from the frame's bytes: a 1 MiB read does not become a JSON string, then a copy of it, before
// it is decoded.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "qvproto/byte_stream.hpp"
#include "qvproto/engine_messages.hpp"
#include "qvproto/pipe_frame.hpp"

namespace qvproto {

struct ReceivedFrame {
    // As read_pipe_frame reads it, except that when `guest_body` holds the decoded body of
    // `guestResponse`, that member's `body` here is "".
    PipeFrame frame;
    std::optional<Bytes> guest_body;
};

// The same frames and the same failures as read_pipe_frame.
std::expected<ReceivedFrame, IoError> read_reply_frame(ByteStream& stream);
// The same, a guest response's body decoded into the memory of `body_room` (taken from it; the
// body may be handed back for the next frame): the pages of a large listing come one after
// another, and fresh memory for each cost more than decoding it.
std::expected<ReceivedFrame, IoError> read_reply_frame(ByteStream& stream, Bytes& body_room);

// Memory a reading connection keeps from one reply to the next: the frame's text and the body
// decoded from it (handed back once used).
struct ReplyReadRooms {
    Bytes body;
    std::unique_ptr<char[]> text;
    std::size_t text_size = 0;
};
// The same, the frame's text read into the connection's room too.
std::expected<ReceivedFrame, IoError> read_reply_frame(ByteStream& stream, ReplyReadRooms& rooms);
// read_response_envelope of the frame as read_pipe_frame would have read it.
std::expected<EngineReply, std::string> read_reply_envelope(ReceivedFrame& received);

}  // namespace qvproto
