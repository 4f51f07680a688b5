// A client connection's reading side with a read-ahead: a small request frame (its length and its
// text) comes in one read instead of two. Large reads go straight to the connection.
#pragma once

#include <cstddef>
#include <memory>

#include "qvwin/streams/pipes.hpp"

namespace engine {

class RequestStream final : public qvproto::ByteStream {
public:
    explicit RequestStream(qvwin::PipeConnection& connection) : connection_(connection) {}

    std::expected<std::size_t, qvproto::IoError> read_some(std::span<std::byte> buffer) override;
    std::expected<std::size_t, qvproto::IoError> write_some(std::span<const std::byte> buffer) override;

private:
    static constexpr std::size_t kReadAhead = 65536;
    qvwin::PipeConnection& connection_;
    std::unique_ptr<std::byte[]> ahead_;
    std::size_t at_ = 0;
    std::size_t held_ = 0;
};

}  // namespace engine
