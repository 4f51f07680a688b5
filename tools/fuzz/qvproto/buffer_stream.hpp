// Fuzz support: a ByteStream that reads from a fixed buffer and swallows writes.
#pragma once

#include <algorithm>
#include <cstring>

#include "qvproto/byte_stream.hpp"

namespace qvproto::fuzz {

class BufferStream final : public ByteStream {
public:
    BufferStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::expected<std::size_t, IoError> read_some(std::span<std::byte> b) override {
        // Small pieces, so the reader's loops over short reads get exercised too.
        const std::size_t n = std::min({b.size(), size_ - pos_, std::size_t{4093}});
        if (n > 0) std::memcpy(b.data(), data_ + pos_, n);
        pos_ += n;
        return n;
    }
    std::expected<std::size_t, IoError> write_some(std::span<const std::byte> b) override { return b.size(); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace qvproto::fuzz
