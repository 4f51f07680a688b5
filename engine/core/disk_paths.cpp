#include "engine/core/disk_paths.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qvwin/disks/raw_disk.hpp"

namespace engine {
namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// D:\images\disk.img or \\server\share\disk.img, with "/" read as "\"; on this OS also a
// native absolute path such as /srv/disk.img.
bool is_image_path(std::string text) {
    if (text.size() >= 2 && text[0] == '/' && text[1] != '/') return true;
    std::replace(text.begin(), text.end(), '/', '\\');
    if (text.size() > 3 && ascii_letter(text[0]) && text[1] == ':' && text[2] == '\\') return true;
    if (text.size() < 2 || text[0] != '\\' || text[1] != '\\') return false;
    if (text.starts_with("\\\\.\\") || text.starts_with("\\\\?\\")) return false;
    return text.find('\\', 2) != std::string::npos;
}

}  // namespace

CommandResult<DiskPathKind> check_disk_path(const EngineState& engine, const std::string& path) {
    if (auto number = qvwin::parse_physical_drive_path(path)) {
        // Judged by device now: disk numbers move as disks come and go.
        if (is_refused_disk(current_system_disks(engine), *number))
            return std::unexpected(command_failure(qvproto::StatusCode::Refused,
                                                   fmt::format("{} holds Windows and cannot be opened", path)));
        return DiskPathKind{*number};
    }
    if (is_image_path(path)) return DiskPathKind{};
    return std::unexpected(
        command_failure(qvproto::StatusCode::BadRequest, fmt::format("not a disk or an image file: {}", path)));
}

}  // namespace engine
