// UTF-8 checking with the error positions that frame errors report, and lossy decoding for
// texts that come from the guest.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qvproto {

struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::size_t error_len = 0;  // 1 to 3; 0 when the text ends inside a sequence

    // "invalid utf-8 sequence of {} bytes from index {}" or
    // "incomplete utf-8 byte sequence from index {}".
    std::string to_string() const;
};

std::optional<Utf8Error> check_utf8(std::string_view bytes);
// Each invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace qvproto
