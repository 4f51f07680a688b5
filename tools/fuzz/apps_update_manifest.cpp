// An update manifest from the web service: its signature check, address, version order and
// rollout, as the update check reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/common/web/update_manifest.hpp"
#include "qvproto/json_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = qvproto::parse_json(text);
    if (!manifest) return 0;
    (void)apps::verify_update_manifest(*manifest);
    (void)apps::manifest_signed_text(*manifest);
    if (apps::manifest_rollout(*manifest) > 100) __builtin_trap();
    if (const auto* url = qvproto::object_get(*manifest, "url"); url && url->as_string())
        (void)apps::update_url_allowed(*url->as_string());
    if (const auto* version = qvproto::object_get(*manifest, "version"); version && version->as_string()) {
        (void)apps::compare_versions(*version->as_string(), "1.2.3");
        (void)apps::in_rollout("device", *version->as_string(), apps::manifest_rollout(*manifest));
    }
    return 0;
}
