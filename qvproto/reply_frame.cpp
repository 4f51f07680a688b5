#include "qvproto/reply_frame.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "qvproto/guest_frame.hpp"
#include "qvproto/json_in_place.hpp"
#include "qvproto/pipe_frame.hpp"

namespace qvproto {
namespace {

// Most replies fit, so their text is written without growing the buffer on the way.
constexpr std::size_t kSmallReplyRoom = 1024;

}  // namespace

std::expected<void, IoError> write_reply_frame(ByteStream& stream, EngineReply reply) {
    ReplyRooms rooms;
    return write_reply_frame(stream, std::move(reply), rooms);
}

std::expected<void, IoError> write_reply_frame(ByteStream& stream, EngineReply reply, ReplyRooms& rooms) {
    if (!reply.guest_response || reply.guest_response->body.empty()) {
        std::string buffer;
        buffer.reserve(kSmallReplyRoom);
        buffer.resize(5);
        write_reply_json(buffer, reply);
        return detail::send_frame_buffer(stream, kFrameReply, buffer);
    }
    Bytes body = std::move(reply.guest_response->body);
    reply.guest_response->body.clear();
    // Sent or not, the body's memory takes the connection's next reply.
    struct HandBack {
        Bytes& body;
        Bytes& room;
        ~HandBack() { room = std::move(body); }
    } hand_back{body, rooms.guest_body};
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
    // The frame leaves in pieces of a few hundred KiB of letters, each encoded just before it is
    // sent: the app receives one piece while the next is encoded, and each piece is still in the
    // cache when the system copies it. Whole groups of three bytes per piece keep the letters the
    // same as in one go. Every byte of a piece is written, so the buffer is not cleared first.
    constexpr std::size_t kPieceBytes = 3 * 65536;
    const std::size_t suffix = text.size() - at;
    const std::size_t piece_size = 5 + at + base64_encoded_length(kPieceBytes) + suffix;
    if (rooms.letters_size < piece_size) {
        rooms.letters = std::make_unique_for_overwrite<char[]>(piece_size);
        rooms.letters_size = piece_size;
    }
    char* const piece = rooms.letters.get();
    store_le<std::uint32_t>(reinterpret_cast<unsigned char*>(piece),
                                  static_cast<std::uint32_t>(text_length + 1));
    piece[4] = static_cast<char>(kFrameReply);
    std::memcpy(piece + 5, text.data(), at);
    std::size_t filled = 5 + at;
    for (std::size_t done = 0; done < body.size();) {
        const std::size_t take = std::min(kPieceBytes, body.size() - done);
        base64_encode_into(std::span(body).subspan(done, take), piece + filled);
        filled += base64_encoded_length(take);
        done += take;
        if (done == body.size()) {
            std::memcpy(piece + filled, text.data() + at, suffix);
            filled += suffix;
        }
        if (auto sent = write_all(stream, std::as_bytes(std::span(piece, filled))); !sent) return sent;
        filled = 0;
    }
    return {};
}

}  // namespace qvproto
