// The single-instance pipe carries one line each way: "show" from a second start, "ok" back from
// the running one. What each side makes of the bytes it received is kept apart from the sockets,
// so that any bytes a stranger sends can be tried against it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace apps {

// The longest line either side reads, "\n" included; a longer one is refused unread.
inline constexpr std::size_t kInstanceLineLimit = 8192;

// The message in what a client sent: the bytes before its first "\n", or all of them when the
// stream ended first. None when no "\n" came within the limit or the message is not UTF-8.
std::optional<std::string> instance_message(std::string_view received);

// Only "show" is answered: it brings the window forward.
bool instance_message_answered(std::string_view message);

// The running instance confirmed: its line, trimmed of white space, is "ok".
bool instance_reply_confirms(std::string_view reply);

}  // namespace apps
