// SipHash-1-3 (one compression round, three finalisation rounds), 64-bit result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qvwin {

// Streaming form: feed bytes with write(), then take the hash with finish().
class SipHasher13 {
public:
    SipHasher13(std::uint64_t k0, std::uint64_t k1);
    void write(std::span<const std::uint8_t> data);
    std::uint64_t finish();

private:
    void round();
    void compress(std::uint64_t m);

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    std::size_t ntail_ = 0;
    std::size_t length_ = 0;
};

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

}  // namespace qvwin
