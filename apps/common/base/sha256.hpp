// SHA-256 of data fed in pieces (libcrypto); the export keeps digests as lower_hex text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace apps {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256State {
  public:
    Sha256State();
    void update(std::span<const std::uint8_t> bytes);

  private:
    friend Sha256Digest sha256_finish(Sha256State state);
    friend Sha256State sha256_copy(const Sha256State& state);
    struct Free {
        void operator()(void* ctx) const;
    };
    std::unique_ptr<void, Free> ctx_;
};

// Pads, processes the last blocks and gives the digest; the state is consumed.
Sha256Digest sha256_finish(Sha256State state);
// A state of its own that has been fed what this one has.
Sha256State sha256_copy(const Sha256State& state);

}  // namespace apps
