/*
 * Serves small reads from a 64 KiB buffer and holds connection reads to the deadline when one is
 * set; writes pass straight through.
 */
#include "engine/core/request_stream.hpp"

#include <algorithm>
#include <cstring>

namespace engine {

std::expected<std::size_t, qvproto::IoError> RequestStream::read_connection(std::span<std::byte> buffer) {
    if (!deadline_) return connection_.read_some(buffer);
    // Rounds up, so 0.4 ms left still waits 1 ms; a deadline already past becomes a wait of 0, not
    // a negative one.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    return qvwin::pipe_read_within(connection_, buffer, std::max(left, std::chrono::milliseconds(0)));
}

std::expected<std::size_t, qvproto::IoError> RequestStream::read_some(std::span<std::byte> buffer) {
    if (at_ == held_) {
        // Goes past the buffer only while it is empty, so bytes keep their order.
        if (buffer.size() >= kReadAhead) return read_connection(buffer);
        if (!ahead_) ahead_ = std::make_unique_for_overwrite<std::byte[]>(kReadAhead);
        auto got = read_connection(std::span(ahead_.get(), kReadAhead));
        if (!got) return got;
        at_ = 0;
        held_ = *got;
        if (held_ == 0) return std::size_t{0};
    }
    const std::size_t n = std::min(buffer.size(), held_ - at_);
    std::memcpy(buffer.data(), ahead_.get() + at_, n);
    at_ += n;
    return n;
}

std::expected<std::size_t, qvproto::IoError> RequestStream::write_some(std::span<const std::byte> buffer) {
    return connection_.write_some(buffer);
}

}  // namespace engine
