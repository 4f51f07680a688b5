#include "qvproto/reply_reading.hpp"

#include "qvproto/app_messages.hpp"
#include "qvproto/json_in_place.hpp"
#include "qvproto/try.hpp"
#include "qvproto/utf8.hpp"

namespace qvproto {

std::expected<ReceivedFrame, IoError> read_reply_frame(ByteStream& stream) {
    Bytes body_room;
    return read_reply_frame(stream, body_room);
}

namespace {

// A frame's bytes (its kind, then its text) read as read_pipe_frame reads them.
std::expected<ReceivedFrame, IoError> reply_frame_of(std::string_view bytes, Bytes& body_room) {
    const auto kind = static_cast<std::uint8_t>(bytes[0]);
    const std::string_view text = bytes.substr(1);
    LiftedString lift{"guestResponse", "body", std::nullopt, &body_room};
    auto value = parse_json_lifting(text, lift);
    if (value && !lift.text) {
        // Checked after parsing here, with the same outcome: a text that is not UTF-8 fails on that.
        if (auto bad = check_utf8(text)) return std::unexpected(invalid_data(bad->to_string()));
        return ReceivedFrame{PipeFrame{kind, std::move(*value)}, std::nullopt};
    }
    if (value) {
        // The body is decoded only when it is all base64 letters, so it needs no UTF-8 check of its own.
        const auto start = static_cast<std::size_t>(lift.text->data() - text.data());
        const std::size_t end = start + lift.text->size();
        if (!check_utf8(text.substr(0, start)) && !check_utf8(text.substr(end))) {
            if (base64_decode_rest(lift.text->substr(lift.decoded), lift.decoded, body_room))
                return ReceivedFrame{PipeFrame{kind, std::move(*value)}, std::move(body_room)};
        }
    }
    // Anything amiss is read the ordinary way, so it fails as it always did.
    auto frame = detail::frame_from_bytes(bytes);
    KV_TRY(frame);
    return ReceivedFrame{std::move(*frame), std::nullopt};
}

}  // namespace

std::expected<ReceivedFrame, IoError> read_reply_frame(ByteStream& stream, Bytes& body_room) {
    auto bytes = detail::read_frame_bytes(stream);
    KV_TRY(bytes);
    return reply_frame_of(std::string_view(bytes->bytes.get(), bytes->length), body_room);
}

std::expected<ReceivedFrame, IoError> read_reply_frame(ByteStream& stream, ReplyReadRooms& rooms) {
    auto length = detail::read_frame_bytes(stream, rooms.text, rooms.text_size);
    KV_TRY(length);
    return reply_frame_of(std::string_view(rooms.text.get(), *length), rooms.body);
}

std::expected<EngineReply, std::string> read_reply_envelope(ReceivedFrame& received) {
    auto reply = read_response_envelope(received.frame.value);
    if (reply && received.guest_body && reply->guest_response)
        reply->guest_response->body = std::move(*received.guest_body);
    return reply;
}

}  // namespace qvproto
