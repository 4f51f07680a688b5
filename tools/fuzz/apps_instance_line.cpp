// The single-instance line: any bytes a process of the user sends the running instance, and any
// reply a second start reads back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/common/desktop/instance_line.hpp"
#include "qvproto/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view received(reinterpret_cast<const char*>(data), size);
    if (auto message = apps::instance_message(received)) {
        if (message->size() >= apps::kInstanceLineLimit) __builtin_trap();
        if (message->find('\n') != std::string_view::npos) __builtin_trap();
        if (qvproto::check_utf8(*message)) __builtin_trap();
        if (apps::instance_message_answered(*message) && *message != "show") __builtin_trap();
    }
    (void)apps::instance_reply_confirms(received);
    return 0;
}
