/*
 * Judges a manifest and the offer made from it: the download address, the Ed25519 signature, the
 * version order, and whether this device should see the offer now. The functions keep no state;
 * hosts and key are read from web_endpoints on each call. The signature covers just the five
 * joined fields, so the caller must tie the address to them through the file name.
 */
#include "apps/common/web/update_manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "apps/common/text/names.hpp"
#include "apps/common/text/text_helpers.hpp"
#include "apps/common/web/digests.hpp"
#include "apps/common/web/web_endpoints.hpp"
#include "qvproto/byte_order.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace apps {
namespace {

bool forbidden_in_url(char32_t cp) {
    constexpr std::u32string_view kMarks = U"\"<>\\^`|";
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || kMarks.find(cp) != std::u32string_view::npos;
}

}  // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    return parse_version_numbers(a) <=> parse_version_numbers(b);
}

bool update_url_allowed(std::string_view address) {
    auto hosts = web_endpoints().download_hosts;
    bool on_download_host = std::any_of(hosts.begin(), hosts.end(), [&](const std::string& host) {
        // The closing slash ends the host name, so with host dl.test the longer name dl.test.other
        // does not match. The address must also go on after the slash.
        std::string prefix = fmt::format("https://{}/", host);
        return address.size() > prefix.size() && ascii_iequals(address.substr(0, prefix.size()), prefix);
    });
    if (!on_download_host) return false;
    for (std::size_t i = 0; i < address.size();) {
        if (unicode_space_length(address, i) > 0) return false;
        // next_code_point has to move i forward, as the loop has no step of its own.
        if (forbidden_in_url(qvwin::next_code_point(address, i))) return false;
    }
    return address.find("..") == std::string_view::npos;
}

std::string manifest_signed_text(const qvproto::JsonValue& manifest) {
    auto field = [&](std::string_view key) { return qvproto::get_text_or_empty(manifest, key); };
    // The signer must join the same fields in the same order; lowering the digest makes its letter
    // case irrelevant.
    return fmt::format("{}|{}|{}|{}|{}", field("edition"), field("channel"), field("full_version"),
                       ascii_lower(field("sha256")), field("file_name"));
}

bool verify_update_manifest(const qvproto::JsonValue& manifest) {
    auto key = qvproto::base64_decode(web_endpoints().update_signing_key);
    if (!key || key->size() != 32) return false;
    // The signature may come in the URL-safe alphabet and without padding.
    std::string sig = qvproto::get_text_or_empty(manifest, "sig");
    while (!sig.empty() && sig.back() == '=') sig.pop_back();
    std::replace(sig.begin(), sig.end(), '-', '+');
    std::replace(sig.begin(), sig.end(), '_', '/');
    while (sig.size() % 4 != 0) sig.push_back('=');
    // A 64-byte signature has 86 characters without padding, which the loop above brings to 88.
    auto signature = qvproto::base64_decode(sig);
    if (!signature || signature->size() != 64) return false;
    return ed25519_verify(*key, manifest_signed_text(manifest), *signature);
}

bool in_rollout(std::string_view device_id, std::string_view version, std::uint32_t percentage) {
    // Hashing device and version together gives a device the same answer at each check of one
    // version, but a fresh draw for the next.
    Sha256Digest digest = sha256(std::string(device_id) + std::string(version));
    std::uint32_t number = qvproto::be32(digest.data());
    // The remainder runs from 0 to 99, so 25 admits 0 to 24, 0 admits no device and 100 admits
    // all.
    return number % 100 < percentage;
}

std::uint32_t manifest_rollout(const qvproto::JsonValue& manifest) {
    const qvproto::JsonValue* member = qvproto::object_get(manifest, "rollout");
    const double* number = member != nullptr ? member->as_number() : nullptr;
    if (number == nullptr) return 100;
    // Clamping comes before the cast because converting an out-of-range double is undefined; 12.9
    // becomes 12.
    return static_cast<std::uint32_t>(std::clamp(*number, 0.0, 100.0));
}

bool offer_not_postponed(std::string_view version, const std::optional<std::string>& later, std::int64_t today) {
    return !later || *later != fmt::format("{}@{}", version, today);
}

}  // namespace apps
