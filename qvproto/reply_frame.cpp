#include "qvproto/reply_frame.hpp"

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "qvproto/guest_frame.hpp"
#include "qvproto/json_in_place.hpp"
#include "qvproto/pipe_frame.hpp"

namespace qvproto {

std::expected<void, IoError> write_reply_frame(ByteStream& stream, EngineReply reply) {
    if (!reply.guest_response || reply.guest_response->body.empty())
        return write_pipe_frame(stream, kFrameReply, encode_reply(reply));
    const Bytes body = std::move(reply.guest_response->body);
    reply.guest_response->body.clear();
    const JsonValue value = encode_reply(reply);
    const JsonValue* response = object_get(value, "guestResponse");
    const JsonValue* slot = response != nullptr ? object_get(*response, "body") : nullptr;
    std::string text;
    const std::size_t at = write_json_leaving_out(text, value, slot != nullptr ? slot->as_string() : nullptr);
    if (at == std::string::npos) return write_pipe_frame(stream, kFrameReply, encode_reply(reply));

    const std::size_t letters = base64_encoded_length(body.size());
    const std::size_t text_length = text.size() + letters;
    if (text_length >= kMaxPipeFrame) {
        return std::unexpected(
            invalid_input(fmt::format("a frame of {} bytes (at most {})", text_length + 1, kMaxPipeFrame)));
    }
    // Every byte is written below, so the buffer is not cleared first.
    const std::size_t frame_length = 5 + text_length;
    auto frame = std::make_unique_for_overwrite<char[]>(frame_length);
    detail::put_le<std::uint32_t>(reinterpret_cast<unsigned char*>(frame.get()),
                                  static_cast<std::uint32_t>(text_length + 1));
    frame[4] = static_cast<char>(kFrameReply);
    std::memcpy(frame.get() + 5, text.data(), at);
    base64_encode_into(body, frame.get() + 5 + at);
    std::memcpy(frame.get() + 5 + at + letters, text.data() + at, text.size() - at);
    return write_all(stream, std::as_bytes(std::span(frame.get(), frame_length)));
}

}  // namespace qvproto
