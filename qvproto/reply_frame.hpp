// Reply frames written straight from the reply: the text of encode_reply, with a guest response's
// body base64-encoded into the frame as it goes out rather than through a JSON string of its own
// and a copy of that.
#pragma once

#include <expected>

#include "qvproto/byte_stream.hpp"
#include "qvproto/engine_messages.hpp"

namespace qvproto {

// The same bytes and the same failures as write_pipe_frame(stream, kFrameReply, encode_reply(reply)).
std::expected<void, IoError> write_reply_frame(ByteStream& stream, EngineReply reply);

}  // namespace qvproto
