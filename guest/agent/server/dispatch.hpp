// The operation table: every guest operation, its handler and whether it runs under request_lock.
#pragma once

#include <cstdint>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

struct Operation {
    const char* name;
    OperationHandler handler;
    bool lock_free;
};

// nullptr for codes outside 1..33.
const Operation* find_operation(std::uint32_t opcode);
bool operation_is_lock_free(std::uint32_t opcode);
// Runs the handler, or refuses an unknown opcode with 38.
int dispatch_operation(RequestContext& request, GuestReply& reply);

}  // namespace vellumd
