#include "qvwin/disks/imaging_map_areas.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "qvwin/base/fd.hpp"

namespace qvwin {
namespace {

// Far above any real map (a block line is about 40 bytes).
constexpr std::size_t kLargestMap = 256u << 20;

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\v\f";
    std::size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!(line = trimmed(line)).empty()) {
        std::size_t end = line.find_first_of(" \t\r\v\f");
        fields.push_back(line.substr(0, end));
        line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    }
    return fields;
}

// Decimal, or hexadecimal after "0x"; the whole field is the number.
std::optional<std::uint64_t> map_number(std::string_view field) {
    int base = 10;
    if (field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
        base = 16;
        field.remove_prefix(2);
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, base);
    if (field.empty() || error != std::errc{} || end != field.data() + field.size())
        return std::nullopt;
    return value;
}

// What the caller reads; none when the map is absent.
std::expected<std::optional<std::string>, std::string> read_map_file(const std::string& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(fmt::format("cannot open it ({})", std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected("it is not a file");
    if (static_cast<std::uint64_t>(st.st_size) > kLargestMap)
        return std::unexpected("it is too large");
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fmt::format("cannot read it ({})", std::strerror(errno)));
        if (n == 0) return text;
        if (text.size() + static_cast<std::size_t>(n) > kLargestMap)
            return std::unexpected("it is too large");
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::expected<std::vector<UnreadArea>, std::string> parse_imaging_map_areas(
    std::string_view text, std::uint64_t image_size) {
    std::vector<UnreadArea> areas;
    bool status_seen = false;
    std::uint64_t covered = 0;
    for (int number = 1; !text.empty(); ++number) {
        std::size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line[0] == '#') continue;
        auto fields = fields_of(line);
        if (!status_seen) {
            // current position, current status, and the pass in newer maps
            bool reads = (fields.size() == 2 || fields.size() == 3) && map_number(fields[0]) &&
                         fields[1].size() == 1 && (fields.size() == 2 || map_number(fields[2]));
            if (!reads) return std::unexpected(fmt::format("line {} is no status line", number));
            status_seen = true;
            continue;
        }
        auto position = fields.size() == 3 ? map_number(fields[0]) : std::nullopt;
        auto size = fields.size() == 3 ? map_number(fields[1]) : std::nullopt;
        if (!position || !size || fields[2].size() != 1 ||
            std::string_view("?*/-+").find(fields[2][0]) == std::string_view::npos)
            return std::unexpected(fmt::format("line {} is no block", number));
        if (*position != covered || *size == 0 || *size > UINT64_MAX - covered)
            return std::unexpected(
                fmt::format("line {} does not follow the block before it", number));
        covered += *size;
        // Not tried, not trimmed, not scraped and bad sectors alike hold no bytes of the disk.
        if (fields[2][0] == '+' || *position >= image_size) continue;
        UnreadArea area{*position, std::min(covered, image_size)};
        if (!areas.empty() && areas.back().end == area.begin)
            areas.back().end = area.end;
        else
            areas.push_back(area);
    }
    if (!status_seen) return std::unexpected("it has no status line");
    if (covered < image_size)
        return std::unexpected(
            fmt::format("it covers {} bytes of an image of {}", covered, image_size));
    return areas;
}

std::expected<std::vector<UnreadArea>, std::string> read_imaging_map_areas(
    const std::string& image_path, std::uint64_t image_size) {
    std::filesystem::path map = image_path;
    if (map.extension() != ".img") return std::vector<UnreadArea>{};
    map.replace_extension(".map");
    auto text = read_map_file(map.string());
    auto failed = [&](const std::string& why) {
        return std::unexpected(
            fmt::format("the imaging map {} does not read: {}", map.string(), why));
    };
    if (!text) return failed(text.error());
    if (!*text) return std::vector<UnreadArea>{};
    auto areas = parse_imaging_map_areas(**text, image_size);
    if (!areas) return failed(areas.error());
    return areas;
}

bool touches_unread_area(const std::vector<UnreadArea>& areas, std::uint64_t offset,
                         std::uint64_t length) {
    if (length == 0) return false;
    // The first area that ends after the offset is the only one that can begin before the end.
    auto after = std::ranges::upper_bound(areas, offset, {}, &UnreadArea::end);
    return after != areas.end() && (after->begin <= offset || after->begin - offset < length);
}

}  // namespace qvwin
