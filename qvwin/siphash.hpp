// SipHash-1-3 (one compression round, three finalisation rounds), 64-bit result.
#pragma once

#include <cstdint>
#include <span>

namespace qvwin {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

}  // namespace qvwin
