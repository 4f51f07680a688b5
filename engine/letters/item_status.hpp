// A guest item record as the Windows status of a letter's item, with what Windows set laid over it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/letters/letter_context.hpp"
#include "qvproto/text_map.hpp"

namespace letters {

ItemStat stat_from_record(LetterContext& letter, const std::string& path, const qvproto::TextMap& record);
void overlay_windows_meta(LetterContext& letter, const std::string& path, ItemStat& stat);
// An unsigned number with an optional leading "+"; none when missing, malformed or too large.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base = 10);

}  // namespace letters
