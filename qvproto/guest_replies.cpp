/*
 * Tells a listing page's paging line from its other lines and extracts the offset at which the
 * next page starts.
 */
#include "qvproto/guest_replies.hpp"

#include <charconv>
#include <string>

namespace qvproto {

std::optional<std::uint64_t> listing_next_offset(std::string_view line) {
    static const std::string more = std::string(listing::more) + "=1";
    static const std::string next = std::string(listing::next_offset) + "=";
    // The match must end at '&' or the line's end, so "more=10" is not taken for it.
    if (!line.starts_with(more) || (line.size() > more.size() && line[more.size()] != '&'))
        return std::nullopt;
    std::uint64_t offset = 0;
    std::string_view rest = line.substr(more.size());
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the '&'
        const std::string_view pair = rest.substr(0, rest.find('&'));
        rest.remove_prefix(pair.size());
        if (!pair.starts_with(next)) continue;
        const std::string_view digits = pair.substr(next.size());
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), offset);
        // Trailing characters also count as failure: "12x" gives 0, not 12. If the field repeats,
        // the last one decides.
        if (error != std::errc() || end != digits.data() + digits.size()) offset = 0;
    }
    return offset;
}

}  // namespace qvproto
