// A client connection's reading side with a read-ahead: a small request frame (its length and its
// text) comes in one read instead of two. Large reads go straight to the connection. Reads may
// be held to a deadline, so a frame cannot stay half sent for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "qvwin/streams/pipes.hpp"

namespace engine {

class RequestStream final : public qvproto::ByteStream {
public:
    explicit RequestStream(qvwin::PipeConnection& connection) : connection_(connection) {}

    std::expected<std::size_t, qvproto::IoError> read_some(std::span<std::byte> buffer) override;
    std::expected<std::size_t, qvproto::IoError> write_some(std::span<const std::byte> buffer) override;

    // Reads after `deadline` fail with a time-out; none waits without end again.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
    bool has_buffered() const { return at_ < held_; }

private:
    std::expected<std::size_t, qvproto::IoError> read_connection(std::span<std::byte> buffer);

    static constexpr std::size_t kReadAhead = 65536;
    qvwin::PipeConnection& connection_;
    std::unique_ptr<std::byte[]> ahead_;
    std::size_t at_ = 0;
    std::size_t held_ = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace engine
