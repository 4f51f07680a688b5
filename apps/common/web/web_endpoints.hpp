// Where the maker's web services live, which hosts may serve update downloads, and the key
// that signs update manifests. These are fixed in the product; only the test build can point
// them elsewhere (web_endpoints_for_tests.hpp), never the environment of an installed app.
#pragma once

#include "apps/common/web/web_endpoint_set.hpp"

namespace apps {

// A copy, so a request keeps what it started with.
WebEndpoints web_endpoints();

}  // namespace apps
