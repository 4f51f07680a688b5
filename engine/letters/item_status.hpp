// A guest item record as the Windows status of a letter's item, with what Windows set laid over it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/letters/letter_context.hpp"
#include "qvproto/text_map.hpp"

namespace letters {

inline constexpr std::uint64_t kUnixEpochFiletime = 116444736000000000ULL;

ItemStat stat_from_record(LetterContext& letter, const std::string& path, const qvproto::TextMap& record);
void overlay_windows_meta(LetterContext& letter, const std::string& path, ItemStat& stat);
std::uint64_t filetime_of_secs(std::int64_t secs);
// An unsigned number with an optional leading "+"; none when missing, malformed or too large.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base = 10);
// Now as a FILETIME (never before 1970) and as Unix seconds.
std::uint64_t now_filetime();
std::int64_t now_unix_secs();

}  // namespace letters
