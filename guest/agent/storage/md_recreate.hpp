// Operation mdRecreate: an md array created again over copy-on-write overlays of its members.
#pragma once

#include <cstddef>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

// "near=2" to "n2", "far=" to "f", "offset=" to "o" (1 to 3 digits); anything else unchanged.
void translate_md_layout(const char* layout, char* out, std::size_t size);
int op_md_recreate(RequestContext& request, GuestReply& reply);

}  // namespace vellumd
