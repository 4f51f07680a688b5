/*
 * Hashes a whole text in one call and checks Ed25519 signatures, with the OpenSSL objects held in
 * unique_ptr so that each early return frees them.
 */
#include "apps/common/web/digests.hpp"

#include <openssl/evp.h>

#include <memory>

#include "apps/common/text/names.hpp"

namespace apps {
namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
    Sha256State state;
    state.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return sha256_finish(std::move(state));
}

std::string sha256_hex(std::string_view bytes) { return lower_hex(sha256(bytes)); }

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::string_view message,
                    std::span<const std::uint8_t> signature) {
    // The raw sizes are fixed by Ed25519, so other lengths are refused before libcrypto sees them.
    if (public_key.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, DigestCtxDeleter> ctx(EVP_MD_CTX_new());
    // The digest argument must be null, as Ed25519 does its own hashing inside the signature
    // scheme.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // OpenSSL returns 1 only for a valid signature; 0 and negative error codes must both read as
    // false, so the result is compared with 1 and not used as a truth value.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace apps
