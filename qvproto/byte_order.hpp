// Integers read from and written to byte buffers in a fixed byte order: wire headers and the
// on-disk structures the probes read. Header-only, so the guest programs use it too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvproto {

template <typename T>
constexpr T load_le(const unsigned char* in) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(in[i]) << (8 * i));
    return value;
}

template <typename T>
constexpr T load_be(const unsigned char* in) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | in[i]);
    return value;
}

template <typename T>
constexpr void store_le(unsigned char* out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

template <typename T>
constexpr void store_be(unsigned char* out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(value >> (8 * (sizeof(T) - 1 - i)));
}

// Big-endian fields of 1 to 8 bytes, as wire formats lay them out.
constexpr void put_be(unsigned char* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
}
constexpr std::uint64_t get_be(const unsigned char* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
    return value;
}

constexpr std::uint16_t le16(const unsigned char* p) { return load_le<std::uint16_t>(p); }
constexpr std::uint32_t le32(const unsigned char* p) { return load_le<std::uint32_t>(p); }
constexpr std::uint64_t le64(const unsigned char* p) { return load_le<std::uint64_t>(p); }
constexpr std::uint16_t be16(const unsigned char* p) { return load_be<std::uint16_t>(p); }
constexpr std::uint32_t be32(const unsigned char* p) { return load_be<std::uint32_t>(p); }
constexpr std::uint64_t be64(const unsigned char* p) { return load_be<std::uint64_t>(p); }

}  // namespace qvproto
