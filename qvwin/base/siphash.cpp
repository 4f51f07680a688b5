/*
 * Hashes bytes that may arrive in pieces: write() gathers them in tail_ and compresses each full
 * group of eight, so how the input is split does not change the result. finish() mixes in what is
 * left and changes the state, so a hasher gives one hash.
 */
#include "qvwin/base/siphash.hpp"

#include <bit>

namespace qvwin {

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(std::span<const std::uint8_t> data) {
    for (std::uint8_t byte : data) {
        // The first byte lands lowest: bytes 01 02 make tail_ 0x0201.
        tail_ |= static_cast<std::uint64_t>(byte) << (8 * ntail_);
        ++length_;
        if (++ntail_ == 8) {
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
}

std::uint64_t SipHasher13::finish() {
    // At most seven bytes remain, which leaves the top byte free for the length modulo 256.
    compress((static_cast<std::uint64_t>(length_ & 0xFF) << 56) | tail_);
    v2_ ^= 0xFF;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
}

void SipHasher13::round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
}

void SipHasher13::compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
    SipHasher13 h(k0, k1);
    h.write(data);
    return h.finish();
}

}  // namespace qvwin
