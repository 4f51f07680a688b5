// The byte streams the protocol reads and writes: pipe connections and sockets of the
// platform layer implement ByteStream; the protocol code sees only this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qvproto {

enum class IoErrorKind {
    Os,             // an operating-system failure; os_code holds its Windows error number
    InvalidData,    // bytes that break the protocol
    InvalidInput,   // a value the caller may not send
    UnexpectedEof,  // the stream ended inside a message
    WriteZero,      // a write that accepted nothing
    TimedOut,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Os;
    int os_code = 0;
    std::string text;

    // "{text} (os error {code})" for OS failures, the text alone otherwise.
    std::string to_string() const;
};

IoError os_error(int code, std::string text);
IoError invalid_data(std::string text);
IoError invalid_input(std::string text);

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads at most buffer.size() bytes; 0 means the peer ended the stream.
    virtual std::expected<std::size_t, IoError> read_some(std::span<std::byte> buffer) = 0;
    // Writes at most buffer.size() bytes and tells how many went out.
    virtual std::expected<std::size_t, IoError> write_some(std::span<const std::byte> buffer) = 0;
};

// Repeats reads until the buffer is full; the end of the stream first is
// "failed to fill whole buffer".
std::expected<void, IoError> read_exact(ByteStream& stream, std::span<std::byte> buffer);
// Repeats writes until everything went out; a write that accepts nothing is
// "failed to write whole buffer".
std::expected<void, IoError> write_all(ByteStream& stream, std::span<const std::byte> buffer);

}  // namespace qvproto
