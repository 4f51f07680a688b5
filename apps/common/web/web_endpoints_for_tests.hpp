// Test seam: points the web services at a local server and its throw-away CA and signing key.
// Only test programs call it; nothing in the application reads an outside source for it.
#pragma once

#include <optional>

#include "apps/common/web/web_endpoint_set.hpp"

namespace apps {

// nullopt restores the product's endpoints.
void replace_web_endpoints_for_tests(std::optional<WebEndpoints> endpoints);

}  // namespace apps
