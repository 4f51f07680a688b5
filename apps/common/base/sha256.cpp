/*
 * Feeds bytes to a libcrypto digest context that each state owns alone and frees with itself. A
 * state is ready once constructed and may be fed piece by piece; finishing takes it by value, so a
 * caller who wants to go on feeding after a digest must finish a copy.
 */
#include "apps/common/base/sha256.hpp"

#include <openssl/evp.h>

#include <new>

namespace apps {

void Sha256State::Free::operator()(void* ctx) const {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
}

Sha256State::Sha256State() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ ||
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

void Sha256State::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), bytes.data(), bytes.size());
}

Sha256Digest sha256_finish(Sha256State state) {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state.ctx_.get()), digest.data(), &length);
    return digest;
}

Sha256State sha256_copy(const Sha256State& state) {
    // The constructor has already made a context, which the libcrypto call then overwrites.
    Sha256State copy;
    if (EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(copy.ctx_.get()),
                           static_cast<const EVP_MD_CTX*>(state.ctx_.get())) != 1)
        throw std::bad_alloc();
    return copy;
}

}  // namespace apps
