#include "qvproto/pipe_frame.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "qvproto/guest_frame.hpp"
#include "qvproto/utf8.hpp"

namespace qvproto {
namespace {

// The buffer grows as bytes arrive, so a peer that announces much and sends little cannot
// make us allocate the whole announced length up front.
constexpr std::size_t kFirstChunk = 1024 * 1024;

std::expected<void, IoError> read_growing(ByteStream& stream, std::string& buffer, std::size_t length) {
    std::size_t have = 0;
    while (have < length) {
        const std::size_t target = std::min(length, std::max(kFirstChunk, have * 2));
        buffer.resize(target);
        auto got = read_exact(stream, std::as_writable_bytes(std::span(buffer)).subspan(have));
        if (!got) return got;
        have = target;
    }
    return {};
}

}  // namespace

std::expected<PipeFrame, IoError> read_pipe_frame(ByteStream& stream) {
    unsigned char length_bytes[4];
    if (auto r = read_exact(stream, std::as_writable_bytes(std::span(length_bytes))); !r) {
        return std::unexpected(std::move(r.error()));
    }
    const auto length = detail::get_le<std::uint32_t>(length_bytes);
    if (length == 0 || length > kMaxPipeFrame) return std::unexpected(invalid_data(fmt::format("bad frame length {}", length)));

    std::string buffer;
    if (auto r = read_growing(stream, buffer, length); !r) return std::unexpected(std::move(r.error()));

    PipeFrame frame;
    frame.kind = static_cast<std::uint8_t>(buffer[0]);
    const std::string_view text = std::string_view(buffer).substr(1);
    if (auto bad = check_utf8(text)) return std::unexpected(invalid_data(bad->to_string()));
    auto value = parse_json(text);
    if (!value) return std::unexpected(invalid_data(std::move(value.error())));
    frame.value = std::move(*value);
    return frame;
}

std::expected<void, IoError> write_pipe_frame(ByteStream& stream, std::uint8_t kind, const JsonValue& value) {
    std::string buffer(5, '\0');
    write_json_to(buffer, value);
    const std::size_t text_length = buffer.size() - 5;
    if (text_length >= kMaxPipeFrame) {
        return std::unexpected(
            invalid_input(fmt::format("a frame of {} bytes (at most {})", text_length + 1, kMaxPipeFrame)));
    }
    detail::put_le<std::uint32_t>(reinterpret_cast<unsigned char*>(buffer.data()),
                                  static_cast<std::uint32_t>(text_length + 1));
    buffer[4] = static_cast<char>(kind);
    return write_all(stream, std::as_bytes(std::span(buffer)));
}

}  // namespace qvproto
