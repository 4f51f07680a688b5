/*
 * Judges the bytes of the single-instance exchange: a received message is cut out and checked,
 * then tested for whether it earns an answer, and the sender tests the reply.
 */
#include "apps/common/desktop/instance_line.hpp"

#include "apps/common/text/text_helpers.hpp"
#include "qvproto/utf8.hpp"

namespace apps {

std::optional<std::string> instance_message(std::string_view received) {
    const std::size_t end = received.find('\n');
    // At 8192, a line feed at index 8191 is the last accepted; without one, 8191 bytes pass.
    if (end == std::string_view::npos ? received.size() >= kInstanceLineLimit
                                      : end >= kInstanceLineLimit)
        return std::nullopt;
    std::string_view message = received.substr(0, end);
    if (qvproto::check_utf8(message)) return std::nullopt;
    return std::string(message);
}

bool instance_message_answered(std::string_view message) { return message == "show"; }

bool instance_reply_confirms(std::string_view reply) {
    if (reply.size() > kInstanceLineLimit || qvproto::check_utf8(reply)) return false;
    return trim_unicode_space(reply) == "ok";
}

}  // namespace apps
