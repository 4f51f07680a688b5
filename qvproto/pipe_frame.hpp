// Engine pipe frames: a 4-byte little-endian length L, a kind byte and L - 1 bytes of JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "qvproto/byte_stream.hpp"
#include "qvproto/json_value.hpp"

namespace qvproto {

inline constexpr std::uint32_t kMaxPipeFrame = 67'108'864;  // 64 MiB, kind byte included

enum PipeFrameKind : std::uint8_t {
    kFrameRequest = 1,
    kFrameReply = 2,
    kFrameEvent = 3,
};

struct PipeFrame {
    std::uint8_t kind = 0;  // returned as received, unchecked
    JsonValue value;
};

std::expected<PipeFrame, IoError> read_pipe_frame(ByteStream& stream);
std::expected<void, IoError> write_pipe_frame(ByteStream& stream, std::uint8_t kind, const JsonValue& value);

namespace detail {

// The bytes of one frame after its length: the kind byte, then the text.
struct FrameBytes {
    std::unique_ptr<char[]> bytes;
    std::size_t length = 0;
};

// Bytes that make no frame; a reader that limits the values of a frame tells that refusal apart.
struct FrameError {
    enum class Kind { Malformed, TooManyValues };
    Kind kind = Kind::Malformed;
    IoError error;
};

// read_pipe_frame in two steps: the bytes, then the frame made of them (with its own failures).
std::expected<FrameBytes, IoError> read_frame_bytes(ByteStream& stream);
// The same, into the memory of `room` (its first `room_size` bytes written before, so read over;
// grown as bytes arrive where a frame needs more): the frame's length.
std::expected<std::size_t, IoError> read_frame_bytes(ByteStream& stream, std::unique_ptr<char[]>& room,
                                                     std::size_t& room_size);
// frame_from_bytes of bytes held elsewhere.
std::expected<PipeFrame, IoError> frame_from_bytes(std::string_view bytes);
std::expected<PipeFrame, IoError> frame_from_bytes(const FrameBytes& frame);
// The same, with at most `max_values` JSON values built.
std::expected<PipeFrame, FrameError> frame_from_bytes(const FrameBytes& frame, std::size_t max_values);

// Sends `buffer` as one frame: five bytes kept free at its front for the length and the kind,
// then the text.
std::expected<void, IoError> send_frame_buffer(ByteStream& stream, std::uint8_t kind, std::string& buffer);

}  // namespace detail

}  // namespace qvproto
