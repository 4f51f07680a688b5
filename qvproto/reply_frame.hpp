// Reply frames written straight from the reply: the text of encode_reply, with a guest response's
// body base64-encoded into the frame as it goes out rather than through a JSON string of its own
// and a copy of that.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include "qvproto/byte_stream.hpp"
#include "qvproto/engine_messages.hpp"

namespace qvproto {

// Memory a connection keeps from one reply to the next: the body of a guest response (received
// into it, handed back here once sent) and the room its letters are encoded in.
struct ReplyRooms {
    Bytes guest_body;
    std::unique_ptr<char[]> letters;
    std::size_t letters_size = 0;
};

// The same bytes and the same failures as write_pipe_frame(stream, kFrameReply, encode_reply(reply)).
std::expected<void, IoError> write_reply_frame(ByteStream& stream, EngineReply reply);
// The same, in the connection's rooms.
std::expected<void, IoError> write_reply_frame(ByteStream& stream, EngineReply reply, ReplyRooms& rooms);

}  // namespace qvproto
