// The status key set appended to most replies, the replies that carry it, and `ping` and `status`.
#pragma once

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/agent_status.hpp"
#include "guest/agent/core/frames.hpp"

namespace vellumd {

int handle_status(ReplyBuffer& buffer);
// Reply bodies of `message` (and `path`) followed by the status key set.
int reply_message(GuestReply& reply, const char* text);
int reply_path_message(GuestReply& reply, const char* text, const char* path);
int op_ping(RequestContext& request, GuestReply& reply);
int op_status(RequestContext& request, GuestReply& reply);

}  // namespace vellumd
