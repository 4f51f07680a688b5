/*
 * Reads and writes length-prefixed JSON frames on a byte stream. Reading goes in two steps:
 * read_frame_bytes takes the length and then the body, and frame_from_bytes splits off the kind
 * byte, checks the text as UTF-8 and parses it. Writing builds the text behind five reserved
 * bytes, which send_frame_buffer fills in before it sends the whole buffer at once. The size limit
 * is checked in both directions, before a body is read and before a frame is sent.
 */
#include "qvproto/pipe_frame.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "qvproto/guest_frame.hpp"
#include "qvproto/try.hpp"
#include "qvproto/utf8.hpp"

namespace qvproto {
namespace {

// The buffer grows as bytes arrive, so a peer that announces much and sends little cannot
// make us allocate the whole announced length up front. The first step holds a whole reply of a
// 1 MiB guest read, and the bytes are read over, not cleared first.
constexpr std::size_t kFirstFrameChunk = 2 * 1024 * 1024;

// Reads `length` bytes into `room`, whose first `room_size` bytes may be read over; beyond them
// it grows as bytes arrive.
std::expected<void, IoError> read_growing_into(ByteStream& stream, std::size_t length, std::unique_ptr<char[]>& room,
                                               std::size_t& room_size) {
    std::size_t have = 0;
    // A room that is already large is used in full: with 8 MiB of room, a 5 MiB frame is read in
    // one step without allocating.
    std::size_t capacity = std::min(length, std::max(kFirstFrameChunk, room_size));
    if (capacity > room_size) {
        // Nothing has been read yet, so the old contents are dropped without a copy.
        room = std::make_unique_for_overwrite<char[]>(capacity);
        room_size = capacity;
    }
    for (;;) {
        auto got = read_exact(stream, std::as_writable_bytes(std::span(room.get() + have, capacity - have)));
        KV_TRY(got);
        have = capacity;
        if (have == length) return {};
        // Doubles only after the previous step has fully arrived: from an empty room, a 5 MiB
        // frame grows through 2, 4 and 5 MiB. The memory held thus stays in proportion to what the
        // peer really sent.
        capacity = std::min(length, have * 2);
        if (capacity > room_size) {
            auto grown = std::make_unique_for_overwrite<char[]>(capacity);
            std::memcpy(grown.get(), room.get(), have);
            // room and room_size change together, so the pair still matches if the next read fails
            // and the caller uses the room again.
            room = std::move(grown);
            room_size = capacity;
        }
    }
}

std::expected<std::unique_ptr<char[]>, IoError> read_growing(ByteStream& stream, std::size_t length) {
    std::size_t have = 0;
    std::size_t capacity = std::min(length, kFirstFrameChunk);
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    for (;;) {
        auto got = read_exact(stream, std::as_writable_bytes(std::span(buffer.get() + have, capacity - have)));
        KV_TRY(got);
        have = capacity;
        if (have == length) return buffer;
        capacity = std::min(length, have * 2);
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        // The new block is uninitialised, so the bytes read so far must move over before the old
        // block is released.
        std::memcpy(grown.get(), buffer.get(), have);
        buffer = std::move(grown);
    }
}

}  // namespace

namespace detail {

std::expected<FrameBytes, IoError> read_frame_bytes(ByteStream& stream) {
    unsigned char length_bytes[4];
    KV_TRY(read_exact(stream, std::as_writable_bytes(std::span(length_bytes))));
    const auto length = load_le<std::uint32_t>(length_bytes);
    // Zero is refused because the length counts the kind byte, which frame_from_bytes reads
    // unconditionally before taking length - 1 bytes as text. A length of 1 passes and leaves an
    // empty text for the parser.
    if (length == 0 || length > kMaxPipeFrame) return std::unexpected(invalid_data(fmt::format("bad frame length {}", length)));

    auto buffer = read_growing(stream, length);
    KV_TRY(buffer);
    return FrameBytes{std::move(*buffer), length};
}

std::expected<std::size_t, IoError> read_frame_bytes(ByteStream& stream, std::unique_ptr<char[]>& room,
                                                     std::size_t& room_size) {
    unsigned char length_bytes[4];
    if (auto r = read_exact(stream, std::as_writable_bytes(std::span(length_bytes))); !r) {
        return std::unexpected(std::move(r.error()));
    }
    const auto length = load_le<std::uint32_t>(length_bytes);
    if (length == 0 || length > kMaxPipeFrame) return std::unexpected(invalid_data(fmt::format("bad frame length {}", length)));
    auto read = read_growing_into(stream, length, room, room_size);
    KV_TRY(read);
    // The caller needs this length to find the end of the frame: room_size is the capacity of the
    // room, and bytes of an earlier frame may follow.
    return length;
}

std::expected<PipeFrame, IoError> frame_from_bytes(std::string_view bytes) {
    FrameBytes copy{std::make_unique_for_overwrite<char[]>(bytes.size()), bytes.size()};
    std::memcpy(copy.bytes.get(), bytes.data(), bytes.size());
    return frame_from_bytes(copy);
}

std::expected<PipeFrame, IoError> frame_from_bytes(const FrameBytes& bytes) {
    // With the largest size_t as the limit the count of values does not matter, so the error's
    // kind is dropped and just its IoError handed on.
    auto frame = frame_from_bytes(bytes, std::numeric_limits<std::size_t>::max());
    if (!frame) return std::unexpected(std::move(frame.error().error));
    return std::move(*frame);
}

// Expects at least one byte, the kind.
std::expected<PipeFrame, FrameError> frame_from_bytes(const FrameBytes& bytes, std::size_t max_values) {
    PipeFrame frame;
    frame.kind = static_cast<std::uint8_t>(bytes.bytes[0]);
    const std::string_view text(bytes.bytes.get() + 1, bytes.length - 1);
    // Runs before the parser, so text with broken UTF-8 is reported as malformed whatever its JSON
    // looks like.
    if (auto bad = check_utf8(text))
        return std::unexpected(FrameError{FrameError::Kind::Malformed, invalid_data(bad->to_string())});
    auto value = parse_json(text, max_values);
    if (!value) {
        const auto kind = value.error().kind == JsonReadError::Kind::TooManyValues ? FrameError::Kind::TooManyValues
                                                                                  : FrameError::Kind::Malformed;
        return std::unexpected(FrameError{kind, invalid_data(std::move(value.error().text))});
    }
    frame.value = std::move(*value);
    return frame;
}

}  // namespace detail

std::expected<PipeFrame, IoError> read_pipe_frame(ByteStream& stream) {
    auto bytes = detail::read_frame_bytes(stream);
    KV_TRY(bytes);
    return detail::frame_from_bytes(*bytes);
}

std::expected<void, IoError> write_pipe_frame(ByteStream& stream, std::uint8_t kind, const JsonValue& value) {
    // Room for the four length bytes and the kind; write_json_to appends behind it, so the text
    // need not be copied again to join its header.
    std::string buffer(5, '\0');
    write_json_to(buffer, value);
    return detail::send_frame_buffer(stream, kind, buffer);
}

std::expected<void, IoError> detail::send_frame_buffer(ByteStream& stream, std::uint8_t kind, std::string& buffer) {
    // The buffer must already hold the five reserved bytes, or this subtraction wraps around.
    const std::size_t text_length = buffer.size() - 5;
    // The kind byte counts towards the limit, hence >=: a text of 67,108,863 bytes still fits and
    // one byte more is refused. The check also keeps the cast to 32 bits below lossless, and it
    // comes before anything is sent.
    if (text_length >= kMaxPipeFrame) {
        return std::unexpected(
            invalid_input(fmt::format("a frame of {} bytes (at most {})", text_length + 1, kMaxPipeFrame)));
    }
    // The length leaves out its own four bytes: the text {} makes a buffer of 7 bytes and a length
    // of 3.
    store_le<std::uint32_t>(reinterpret_cast<unsigned char*>(buffer.data()),
                                  static_cast<std::uint32_t>(text_length + 1));
    buffer[4] = static_cast<char>(kind);
    return write_all(stream, std::as_bytes(std::span(buffer)));
}

}  // namespace qvproto
