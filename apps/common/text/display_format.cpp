/*
 * Turns sizes, times and disk records into texts for the UI, and reads a job's progress back out
 * of its log. Wording goes through tr or format_translated, keyed by the Chinese source text,
 * while units and file system names are the same in every language. volume_caption builds on the
 * size, kind and file system functions and relies on an empty type giving an empty name.
 */
#include "apps/common/text/display_format.hpp"

#include <cmath>

#include <fmt/format.h>

#include "apps/common/text/text_helpers.hpp"
#include "apps/common/text/translation.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace apps {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so counting the others counts characters: 磁盘 is
// six bytes but counts as 2.
std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
    if (bytes < 1000) return format_translated("{0} 字节", bytes);
    static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Steps up at 1000 although the divisor is 1024, which keeps the number to three digits before
    // the point: 1,024,000 bytes are 1000 KB and become 0.97 MB. TB is the last unit, so larger
    // values simply grow there.
    while (v >= 1000.0 && unit + 1 < std::size(kUnits)) {
        v /= 1024.0;
        ++unit;
    }
    // Truncated, not rounded; the small bias keeps exact values such as 1.5 from becoming 1.49.
    if (v >= 100.0) return fmt::format("{:.0f} {}", std::floor(v + 1e-9), kUnits[unit]);
    if (v >= 10.0)
        return fmt::format("{:.1f} {}", std::floor(v * 10.0 + 1e-9) / 10.0, kUnits[unit]);
    return fmt::format("{:.2f} {}", std::floor(v * 100.0 + 1e-9) / 100.0, kUnits[unit]);
}

std::string format_duration(std::uint64_t s) {
    // Only the two largest units are shown: 3725 seconds read as 1 hour 2 minutes, and the last 5
    // seconds are dropped.
    if (s >= 3600) return format_translated("{0} 小时 {1} 分", s / 3600, (s % 3600) / 60);
    if (s >= 60) return format_translated("{0} 分 {1} 秒", s / 60, s % 60);
    return format_translated("{0} 秒", s);
}

// Coarser than format_duration: below an hour the seconds are dropped, so 119 gives 1 minute, and
// anything under a minute, 0 included, also reads as 1 minute.
std::string format_remaining(std::uint64_t s) {
    if (s >= 3600) return format_translated("{0} 小时 {1} 分", s / 3600, (s % 3600) / 60);
    if (s >= 60) return format_translated("{0} 分钟", s / 60);
    return std::string(tr("1 分钟"));
}

std::string disk_kind_text(const qvproto::DiskRecord& disk) {
    return std::string(disk.removable ? tr("可移动磁盘") : tr("本地磁盘"));
}

std::string filesystem_display_name(std::string_view type) {
    std::string t = ascii_lower(type);
    if (t == "ntfs") return "NTFS";
    if (t == "vfat" || t == "fat" || t == "fat32") return "FAT32";
    if (t == "exfat") return "exFAT";
    if (t == "refs") return "ReFS";
    if (t == "ext2") return "Ext2";
    if (t == "ext3") return "Ext3";
    if (t == "ext4") return "Ext4";
    if (t == "f2fs") return "F2FS";
    if (t == "btrfs") return "Btrfs";
    if (t == "xfs") return "XFS";
    if (t == "zfs") return "ZFS";
    // Unknown types come back in lower case, and an empty type stays empty.
    return t;
}

std::string disk_display_name(const qvproto::DiskRecord& disk) {
    // The device name stands in only when the record has no model.
    const std::string& model_or_bsd = disk.device_model.empty() ? disk.bsd_name : disk.device_model;
    if (disk.name.empty()) return model_or_bsd;
    if (disk.name == disk.device_model) return disk.name;
    // Counted in characters rather than bytes, so a Chinese name is not judged too long for taking
    // three bytes per character.
    if (code_point_count(disk.name) >= 25) return model_or_bsd;
    if (disk.name.find('_') == std::string::npos) return disk.name;
    // An identifier in capitals and digits joined by underscores says less than the model.
    if (qvwin::unicode_upper(disk.name) != disk.name) return disk.name;
    return disk.device_model;
}

std::string volume_caption(const qvproto::DiskRecord& disk) {
    std::string fs = filesystem_display_name(disk.file_system);
    // Without a file system name this text would have a gap, so such a disk falls through to the
    // general caption at the end.
    if (disk.holder == "windows" && !fs.empty())
        return format_translated("{0} · 由 Windows 使用（{1}）", fs, disk.holder_name);
    if (disk.holder == qvproto::kOwnAppsHolder) {
        // The engine is optional, so its presence is tested before its value is read.
        std::string usage = disk.holder_engine && *disk.holder_engine == "rescue"
                                ? format_translated("正由 {0} 恢复", tr(disk.holder_name))
                                : format_translated("由 {0} 使用", tr(disk.holder_name));
        return format_size(disk.size_bytes) + " · " + usage;
    }
    std::string caption;
    for (const std::string& part : {disk_kind_text(disk), format_size(disk.size_bytes), fs}) {
        // Skipping empty parts avoids a stray separator: without a file system the caption ends
        // after the size.
        if (part.empty()) continue;
        if (!caption.empty()) caption += " · ";
        caption += part;
    }
    return caption;
}

// Walks the log backwards line by line, so the newest progress line wins and older ones are never
// parsed. end is the exclusive end of the current line; a trailing newline just yields one empty
// line first.
std::optional<JobProgress> read_job_log_lines(std::string_view log) {
    std::size_t end = log.size();
    while (true) {
        // When the log starts with a newline, end reaches 0. There end - 1 would wrap to npos,
        // rfind would find the last newline again and the scan would never finish.
        std::size_t begin = end == 0 ? std::string_view::npos : log.rfind('\n', end - 1);
        std::size_t line_start = begin == std::string_view::npos ? 0 : begin + 1;
        std::string_view line = log.substr(line_start, end - line_start);
        while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
        if (line.starts_with("[progress]")) {
            JobProgress progress;
            std::size_t at = 0;
            while (at < line.size()) {
                while (at < line.size() && is_ascii_space(line[at])) ++at;
                std::size_t token_end = at;
                while (token_end < line.size() && !is_ascii_space(line[token_end])) ++token_end;
                std::string_view token = line.substr(at, token_end - at);
                at = token_end;
                std::size_t eq = token.find('=');
                // Skips words without a value, among them the [progress] marker itself.
                if (eq == std::string_view::npos) continue;
                std::string_view key = token.substr(0, eq);
                std::uint64_t value = read_unsigned(token.substr(eq + 1));
                // Pairs may come in any order, unknown keys are ignored, and the last of a
                // repeated key counts.
                if (key == "read") progress.read = value;
                if (key == "total") progress.total = value;
                if (key == "files") progress.files = value;
                if (key == "bytes") progress.bytes = value;
            }
            return progress;
        }
        // The line just checked was the first of the log, so there is no progress to report.
        if (begin == std::string_view::npos) return std::nullopt;
        end = begin;
    }
}

}  // namespace apps
