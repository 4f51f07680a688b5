// One-shot SHA-256 of a text, and Ed25519 verification through libcrypto.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "apps/common/base/sha256.hpp"

namespace apps {

Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
// False also for a key that is not a valid Ed25519 public key.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::string_view message,
                    std::span<const std::uint8_t> signature);

}  // namespace apps
