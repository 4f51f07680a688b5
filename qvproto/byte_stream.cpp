/*
 * Error construction and the two loops that turn the partial reads and writes of a ByteStream into
 * whole-buffer transfers. A stream error ends either loop at once and is passed on unchanged.
 */
#include "qvproto/byte_stream.hpp"
#include "qvproto/try.hpp"

#include <fmt/format.h>

namespace qvproto {

std::string IoError::to_string() const {
    if (kind == IoErrorKind::Os) return fmt::format("{} (os error {})", text, os_code);
    return text;
}

// Braces fill IoError by position, so these helpers depend on the order of its fields.
IoError os_error(int code, std::string text) { return {IoErrorKind::Os, code, std::move(text)}; }
IoError invalid_data(std::string text) { return {IoErrorKind::InvalidData, 0, std::move(text)}; }
IoError invalid_input(std::string text) { return {IoErrorKind::InvalidInput, 0, std::move(text)}; }

std::expected<void, IoError> read_exact(ByteStream& stream, std::span<std::byte> buffer) {
    // An empty buffer succeeds without touching the stream.
    while (!buffer.empty()) {
        auto got = stream.read_some(buffer);
        KV_TRY(got);
        if (*got == 0) {
            return std::unexpected(
                IoError{IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer"});
        }
        // Drop what has arrived: with 10 bytes wanted, a read of 4 leaves the last 6.
        buffer = buffer.subspan(*got);
    }
    return {};
}

std::expected<void, IoError> write_all(ByteStream& stream, std::span<const std::byte> buffer) {
    while (!buffer.empty()) {
        auto put = stream.write_some(buffer);
        KV_TRY(put);
        if (*put == 0) {
            return std::unexpected(
                IoError{IoErrorKind::WriteZero, 0, "failed to write whole buffer"});
        }
        buffer = buffer.subspan(*put);
    }
    return {};
}

}  // namespace qvproto
