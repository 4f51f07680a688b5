/*
 * Hands out the addresses and signing key the web services use, either the built-in set or a
 * replacement put in place by a test. One mutex guards the replacement, so a swap and a read on
 * different threads cannot overlap.
 */
#include "apps/common/web/web_endpoints.hpp"

#include <mutex>
#include <optional>

#include "apps/common/web/web_endpoints_for_tests.hpp"

namespace apps {
namespace {

WebEndpoints product_endpoints() {
    return WebEndpoints{
        .service_base = "https://api.kestrelvane.com",
        .update_base = "https://download.kestrelvane.com/downloads",
        .download_hosts = {"download.kestrelvane.com", "dl.kestrelvane.com"},
        .update_signing_key = "NXnAZRSU3m36NtXvCTS14tZABhHu31gho5zlTZwi3KM=",
        .trusted_ca_file = "",
        .timeout_cap_ms = 0,
    };
}

std::mutex g_lock;
std::optional<WebEndpoints> g_replaced;

}  // namespace

WebEndpoints web_endpoints() {
    std::lock_guard lock(g_lock);
    // The returned copy is complete before the lock is released.
    return g_replaced ? *g_replaced : product_endpoints();
}

void replace_web_endpoints_for_tests(std::optional<WebEndpoints> endpoints) {
    std::lock_guard lock(g_lock);
    g_replaced = std::move(endpoints);
}

}  // namespace apps
