// Operation unlockVolume: inspect, open and close LUKS and BitLocker volumes through cryptsetup
// and encrypted ZFS datasets through zfs. The key reaches a tool only on its standard input.
#pragma once

#include <cstddef>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

inline constexpr std::size_t kMaxKeyBytes = 4096;

// 0, or 22 with "unlock requires a base64 key".
int decode_base64_key(const RequestContext& request, unsigned char (&out)[kMaxKeyBytes], std::size_t& length);
// 1 to 48 characters of letters, digits, "_", "-" and ".", not beginning with ".".
bool valid_mapping_name(const char* name);
int op_unlock_volume(RequestContext& request, GuestReply& reply);

}  // namespace vellumd
