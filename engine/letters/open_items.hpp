// The open files of a letter: Windows names, the per-open `LetterFile`, the items shared by the
// handles of one guest path, and the Windows attributes of an item.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "engine/letters/letter_context.hpp"
#include "engine/letters/ntstatus.hpp"

namespace letters {

inline constexpr std::uint32_t kAttrReadOnly = 0x1, kAttrHidden = 0x2, kAttrDirectory = 0x10, kAttrArchive = 0x20,
                               kAttrNormal = 0x80;

struct ParsedName {
    std::string path;
    std::optional<std::string> stream;
    bool wants_index = false;  // "::$INDEX_ALLOCATION": the item must be a directory
};

std::variant<ParsedName, NTSTATUS> parse_stream_name(std::string name);
std::uint32_t windows_attributes(const ItemStat& stat, std::string_view name, bool read_only);
std::optional<std::pair<std::string, std::string>> find_stream(
    const std::vector<std::pair<std::string, std::string>>& streams, const std::string& name);
std::shared_ptr<OpenItem> open_item_for(LetterContext& letter, const std::string& path, const ItemStat& stat,
                                        bool refresh);
std::uint64_t open_file_count(LetterContext& letter);

std::string current_path(const LetterFile& file);
std::string item_name(const LetterFile& file);
std::string data_path(const LetterFile& file);
ItemStat item_snapshot(const LetterFile& file);

LetterContext& letter_of(DOKAN_FILE_INFO* info);
LetterFile* file_of(DOKAN_FILE_INFO* info);

}  // namespace letters
