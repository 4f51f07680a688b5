// Windows-only metadata of a letter (attributes, times set from Windows, alternate data
// streams), kept on the served volume in two side entries at the letter's root.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/letters/letter_context.hpp"

namespace letters {

inline constexpr std::string_view kWinmetaName = ".kestrelvane-winmeta";
inline constexpr std::string_view kStreamsName = ".kestrelvane-streams";

std::string winmeta_path(const LetterContext& letter);
std::string streams_dir_path(const LetterContext& letter);
// The two side entries and everything in the streams folder, in any letter case.
bool is_side_path(const LetterContext& letter, const std::string& path);
bool is_side_name(std::string_view name);
std::optional<std::string> relative_path_of(const LetterContext& letter, const std::string& path);

void ensure_winmeta_loaded(LetterContext& letter);
void load_winmeta(LetterContext& letter);
void save_winmeta(LetterContext& letter);
// Sets dirty and the change time and wakes the flush thread; the table's lock is held.
void mark_meta_changed(LetterContext& letter);
void note_written_meta(LetterContext& letter, const std::string& path, const ItemState& state);
void rename_item_meta(LetterContext& letter, const std::string& from, const std::string& to);
void forget_item_meta(LetterContext& letter, const std::string& path);
std::expected<std::string, int> create_stream_store(LetterContext& letter, const std::string& path,
                                                    const std::string& stream);
std::vector<std::pair<std::string, std::string>> stream_stores_of(LetterContext& letter, const std::string& path);
// The letter's flush thread: saves about 2 s after the last change, and once more at removal.
void letter_flush_thread(LetterContext& letter);

// The metadata file's text and back (lines of form records).
std::string winmeta_text(const std::map<std::string, WinMeta>& records);
std::map<std::string, WinMeta> parse_winmeta(std::string_view text);

}  // namespace letters
