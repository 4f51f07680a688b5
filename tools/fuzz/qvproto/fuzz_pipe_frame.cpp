// read_pipe_frame and decode_request on arbitrary stream bytes.
#include "qvproto/engine_messages.hpp"
#include "qvproto/pipe_frame.hpp"
#include "buffer_stream.hpp"

// Takes up to four frames in a row from one stream and stops at the first that fails. Replies are
// swallowed without moving the read position, so the next frame follows directly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qvproto::fuzz::BufferStream stream(data, size);
    for (int i = 0; i < 4; ++i) {
        auto frame = qvproto::read_pipe_frame(stream);
        if (!frame) return 0;
        auto request = qvproto::decode_request(frame->value);
        if (request) (void)qvproto::write_pipe_frame(stream, qvproto::kFrameReply, qvproto::encode_reply({}));
    }
    return 0;
}
