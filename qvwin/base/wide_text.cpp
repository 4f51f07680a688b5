/*
 * Both conversions pass straight through to the qvproto helpers, which decide how malformed input
 * is handled.
 */
#include "qvwin/base/wide_text.hpp"

#include "qvproto/utf16.hpp"

namespace qvwin {

std::u16string to_wide_text(std::string_view text) { return qvproto::utf16_from_utf8(text); }

std::string wide_text_to_owned(const char16_t* text) { return qvproto::utf8_from_utf16(text); }

}  // namespace qvwin
