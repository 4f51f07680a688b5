/*
 * Reads an imaging map file into its status and blocks and adds up the bytes in a given state.
 * read_imaging_map_file loads the whole file and hands it to parse_imaging_map, which splits it
 * into lines and words. imaging_bytes_in then works on the parsed map, without going back to the
 * file.
 */
#include "apps/recovery/worker/imaging_map.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace apps {

namespace {

// Hexadecimal after "0x", else decimal: "0x200" gives 512. Leftover characters, an empty text and
// overflow give none, so no partly read number gets into the map.
std::optional<std::uint64_t> map_number(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<ImagingBlockState> block_state(std::string_view text) {
    if (text.size() != 1) return std::nullopt;
    switch (text[0]) {
        case '?': return ImagingBlockState::NotTried;
        case '*': return ImagingBlockState::NotTrimmed;
        case '/': return ImagingBlockState::NotScraped;
        case '-': return ImagingBlockState::BadSector;
        case '+': return ImagingBlockState::Finished;
        default: return std::nullopt;
    }
}

// "\r" counts as a blank, so lines ending in "\r\n" leave no stray character on their last word.
// The words point into the line's text and must not outlive it.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos) break;
        std::size_t end = line.find_first_of(" \t\r", at);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

}  // namespace

// have_status separates the status line, whose position must be readable, from the block lines
// after it. A text of blank lines and comments alone never sets it and gives none.
std::optional<ImagingMap> parse_imaging_map(std::string_view text) {
    ImagingMap map;
    bool have_status = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // A "#" anywhere cuts off the rest of its line, so a block line may carry a comment after
        // its fields.
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        auto w = words(line);
        if (w.empty()) continue;
        if (!have_status) {
            auto position = map_number(w[0]);
            if (!position) return std::nullopt;
            map.current_position = *position;
            if (w.size() >= 2 && w[1].size() == 1) map.current_status = w[1][0];
            if (w.size() >= 3) {
                auto pass = map_number(w[2]);
                map.current_pass = pass ? static_cast<std::uint32_t>(*pass) : 1;
            }
            have_status = true;
            continue;
        }
        // A line that is not a readable block is passed over; the rest of the map still counts.
        if (w.size() < 3) continue;
        auto position = map_number(w[0]);
        auto size = map_number(w[1]);
        auto state = block_state(w[2]);
        if (!position || !size || !state) continue;
        map.blocks.push_back({*position, *size, *state});
    }
    if (!have_status) return std::nullopt;
    return map;
}

// A file that cannot be opened gives none, the same answer as a text without a usable status line.
// The returned map holds numbers and no views, so the local text may go.
std::optional<ImagingMap> read_imaging_map_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return parse_imaging_map(text.str());
}

// Gives 0 when no block is in this state.
std::uint64_t imaging_bytes_in(const ImagingMap& map, ImagingBlockState state) {
    std::uint64_t total = 0;
    for (const auto& block : map.blocks)
        if (block.state == state) total += block.size;
    return total;
}

}  // namespace apps
