// Why a request failed, for a caller that must tell this failure apart from others: one of the
// codes of qvproto/reason_codes.hpp, sent beside the message of the error reply.
#pragma once

#include <string_view>

#include "qvproto/reason_codes.hpp"

namespace vellumd {

// Per serving thread, like reply_text; empty for none.
extern thread_local std::string_view reply_reason;
inline void set_reply_reason(std::string_view reason) { reply_reason = reason; }

}  // namespace vellumd
