/*
 * Helpers for renames that change only the case of a name, and for turning names and metadata into
 * text. case_only_move reaches the guest solely through the call it is given, and each of its
 * moves is exclusive, so a taken name gives error 17 and nothing is replaced. Its temporary names
 * join the process id to a counter shared by the whole process, which keeps renames running side
 * by side from choosing the same one. The other helpers work on their arguments alone.
 */
#include "engine/letters/letter_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "qvproto/guest_frame.hpp"
#include "qvproto/try.hpp"

namespace letters {
namespace {

constexpr auto kMoveItem = static_cast<std::uint16_t>(qvproto::GuestOp::moveItem);

// A temporary name taken (what a killed rename left behind) is passed over for the next; so many
// taken in a row are not leftovers but a guest that refuses.
constexpr int kTemporaryNames = 16;

// Fails (17) where an item has the destination's name, rather than replace it.
LetterCallResult move_exclusive(const LetterGuestCall& call, const std::string& source, const std::string& destination) {
    return call(kMoveItem, {{"source", source}, {"destination", destination}, {"exclusive", "1"}});
}

}  // namespace

// Names are compared byte for byte, so "Readme" does not count as "readme".
bool listing_has_name(FolderListing listing, std::string_view name) {
    if (!listing) return true;
    for (const auto& entry : *listing)
        if (entry == name) return true;
    return false;
}

std::string rename_temporary_path(std::string_view current, std::uint32_t process_id, std::uint32_t serial) {
    return fmt::format("{}.qv-rename-{}-{}", current, process_id, serial);
}

LetterCallResult case_only_move(const LetterGuestCall& call, const std::string& current, const std::string& new_path,
                                std::uint32_t process_id) {
    static std::atomic<std::uint32_t> serial{0};
    // Starting at 17, the code for a taken name, lets the loop make its first pass. Any other
    // error ends it at once, and sixteen taken names in a row return 17.
    LetterCallResult first = std::unexpected(17);
    std::string temporary;
    for (int attempt = 0; attempt < kTemporaryNames && !first && first.error() == 17; ++attempt) {
        temporary = rename_temporary_path(current, process_id, serial.fetch_add(1));
        first = move_exclusive(call, current, temporary);
    }
    KV_TRY(first);
    // The temporary path is still the one from the attempt that succeeded.
    auto second = move_exclusive(call, temporary, new_path);
    if (second) return second;
    (void)move_exclusive(call, temporary, current);
    return std::unexpected(second.error());
}

std::vector<std::pair<std::string, std::string>> stream_file_paths(const std::map<std::string, std::string>& streams,
                                                                   std::string_view base) {
    std::vector<std::pair<std::string, std::string>> paths;
    for (const auto& [name, stored] : streams) paths.emplace_back(name, fmt::format("{}/{}", base, stored));
    return paths;
}

std::vector<std::string> hex_key_items(const std::map<std::string, std::string>& values) {
    std::vector<std::string> items;
    // Hex keeps a "=" inside a key from being taken for the separator: key "a=b" with value "1"
    // gives "613d62=1".
    for (const auto& [key, value] : values) items.push_back(hex_text(key) + "=" + value);
    return items;
}

std::string hex_text(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // With a signed char, a byte such as 0xE9 would be negative and its shift would index outside
    // the digits.
    for (unsigned char byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first because std::equal takes its length from a and would read past
    // a shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace letters
