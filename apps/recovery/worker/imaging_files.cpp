/*
 * Turns the text of a disk's imaging map into figures, and the figures into the panel's status
 * line and button label. parse_imaging_map builds the block list, imaging_figures sums it up, and
 * imaging_status_text formats those sums. imaging_action_label takes its wording from
 * next_imaging_preset instead. Nothing is kept between calls: results come from the arguments
 * alone, so a caller parses the map again to see new progress.
 */
#include "apps/recovery/worker/imaging_files.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "apps/common/display_format.hpp"
#include "apps/common/export_record.hpp"
#include "apps/common/names.hpp"
#include "apps/common/text_helpers.hpp"
#include "apps/common/translation.hpp"

namespace apps {
namespace {

// The number must fill the whole text. std::from_chars takes no "0x" itself, so the prefix is cut
// off and selects base 16: "0x1F" gives 31, while "12k", a bare "0x" and a value over 64 bits give
// none.
std::optional<std::uint64_t> read_map_number(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The whole field is compared, so "++" is no state and parse_imaging_map passes over its line.
std::optional<ImagingBlockState> block_state(std::string_view status) {
    if (status == "?") return ImagingBlockState::NotTried;
    if (status == "*") return ImagingBlockState::NotTrimmed;
    if (status == "/") return ImagingBlockState::NotScraped;
    if (status == "-") return ImagingBlockState::BadSector;
    if (status == "+") return ImagingBlockState::Finished;
    return std::nullopt;
}

// The fields are views into the line and live only as long as the text behind it.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_ascii_space(line[at])) ++at;
        std::size_t end = at;
        while (end < line.size() && !is_ascii_space(line[end])) ++end;
        // Blanks at the end of the line leave end equal to at, and no empty field is added for
        // them.
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

// Stops at the largest value instead of wrapping, so huge sizes in a map cannot turn into a small
// total.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

bool is_physical_disk_path(std::string_view path) {
    constexpr std::string_view prefix = "\\\\.\\physicaldrive";
    if (path.size() <= prefix.size() || !ascii_iequals(path.substr(0, prefix.size()), prefix))
        return false;
    std::string_view number = path.substr(prefix.size());
    // std::from_chars accepts no "+", so one is dropped first. A "+" with nothing after it leaves
    // an empty number and is refused, as is 4294967296, which does not fit in 32 bits.
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    return !number.empty() && ec == std::errc() && end == number.data() + number.size();
}

// Blanks are replaced in the display name alone; the export_source_id part is appended as it
// comes.
std::string imaging_file_stem(std::string_view display_name, const qvproto::DiskRecord& disk) {
    std::string name = safe_file_name(display_name);
    for (char& c : name) {
        if (c == ' ') c = '-';
    }
    return name + "-" + export_source_id(disk) + "-image";
}

// The first line that is neither blank nor a "#" comment is the status line, and an empty map
// marks that it is still awaited. An unreadable position there gives up the whole map, while an
// unreadable block line later is skipped.
std::optional<ImagingMap> parse_imaging_map(std::string_view text) {
    std::optional<ImagingMap> map;
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::string_view line = trim_ascii_space(text.substr(0, lf));
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (line.empty() || line.starts_with('#')) continue;
        std::vector<std::string_view> fields = fields_of(line);
        if (!map) {
            std::optional<std::uint64_t> position = read_map_number(fields[0]);
            if (!position) return std::nullopt;
            map.emplace();
            map->current_position = *position;
            if (fields.size() > 1 && fields[1].size() == 1) map->current_status = fields[1][0];
            if (fields.size() > 2) {
                std::optional<std::uint64_t> pass = read_map_number(fields[2]);
                // A pass over 32 bits or not a number leaves current_pass at its default rather
                // than being cut short.
                if (pass && *pass <= std::numeric_limits<std::uint32_t>::max())
                    map->current_pass = static_cast<std::uint32_t>(*pass);
            }
            continue;
        }
        if (fields.size() < 3) continue;
        std::optional<std::uint64_t> position = read_map_number(fields[0]);
        std::optional<std::uint64_t> size = read_map_number(fields[1]);
        std::optional<ImagingBlockState> state = block_state(fields[2]);
        if (!position || !size || !state) continue;
        map->blocks.push_back({*position, *size, *state});
    }
    return map;
}

// Blocks of 100 finished, 50 bad and 50 not tried bytes, starting at 0, give extent 200, copied
// 100, unreadable 50, fraction 0.5 and not complete.
ImagingFigures imaging_figures(const ImagingMap& map) {
    ImagingFigures figures;
    // Without blocks complete stays false, so a map holding just its status line is not shown as
    // done.
    if (map.blocks.empty()) return figures;
    // The end is taken from the last block in file order, which relies on the blocks standing in
    // rising position.
    figures.extent = saturating_add(map.blocks.back().position, map.blocks.back().size);
    figures.complete = true;
    for (const ImagingBlock& block : map.blocks) {
        if (block.state == ImagingBlockState::Finished)
            figures.copied = saturating_add(figures.copied, block.size);
        else
            figures.complete = false;
        if (block.state == ImagingBlockState::BadSector)
            figures.unreadable = saturating_add(figures.unreadable, block.size);
    }
    if (figures.extent != 0)
        figures.copied_fraction =
            static_cast<float>(static_cast<double>(figures.copied) / static_cast<double>(figures.extent));
    return figures;
}

// disk_size is shown only while there is no map; afterwards the total is the map's own extent.
std::string imaging_status_text(bool has_names, const std::optional<ImagingMap>& map,
                                std::uint64_t disk_size) {
    if (!has_names) return std::string(tr("磁盘镜像文件，或结果文件夹换过：不能在这里做镜像"));
    if (!map) return format_translated("{0} · 还没有镜像", format_size(disk_size));
    ImagingFigures figures = imaging_figures(*map);
    std::string text = format_translated(
        "已复制 {0} / {1}（{2}%）", format_size(figures.copied), format_size(figures.extent),
        fmt::format("{:.1f}", static_cast<double>(figures.copied_fraction) * 100.0));
    if (figures.unreadable != 0)
        text += format_translated(" · {0} 读不出", format_size(figures.unreadable));
    if (figures.complete) text += tr(" · 已完成");
    return text;
}

// No preset left means the image is done. "fast" reads as a start or a continuation depending on
// whether a map exists, and any other preset is labelled as the fine copy.
std::string imaging_action_label(bool has_names, const std::optional<ImagingMap>& map) {
    if (!has_names) return "";
    std::optional<std::string> preset = next_imaging_preset(map);
    if (!preset) return std::string(tr("镜像已完成"));
    if (*preset == "fast")
        return std::string(map ? tr("继续镜像（快速复制）") : tr("开始镜像（快速复制）"));
    return std::string(tr("精细复制（重试读不出的区域）"));
}

}  // namespace apps
