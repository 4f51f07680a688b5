// Operation attachImage: image files of the host share as read-only loop devices, encrypted
// result images through dm-crypt, and read-only windows over a byte range of a device.
#pragma once

#include "guest/agent/core/agent.hpp"

namespace vellumd {

// 0 or 22; present tells whether a key was given. The key is 64 bytes.
int parse_image_key(const RequestContext& request, unsigned char (&key)[64], bool& present);
int op_attach_image(RequestContext& request, GuestReply& reply);

}  // namespace vellumd
