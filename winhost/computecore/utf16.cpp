/*
 * Converts text between UTF-16 and UTF-8 through qvproto, and makes malloc'd UTF-16 copies whose
 * ownership passes to the caller.
 */
#include "winhost/computecore/utf16.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "qvproto/utf16.hpp"

namespace computecore {

std::string utf8_from_wide(const char16_t* text) { return qvproto::utf8_from_utf16(text); }

std::u16string wide_from_utf8(const std::string& text) { return qvproto::utf16_from_utf8(text); }

char16_t* allocate_wide(const std::u16string& text) {
    // The extra unit holds the terminator: "ab" takes 3 units, 6 bytes.
    auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return copy;
}

}  // namespace computecore
