/*
 * Finds the finished and unfinished disk images in a folder and words how they are shown.
 * kept_disk_images walks the maps rather than the images, joins each to the ".img" of the same
 * stem, and matches the stem to the listed disks by the identity it ends in. With a match the
 * disk's name is what stands before that identity; without one, disk_name_in_stem works it out
 * from the dash-separated pieces. Titles and captions then come from the kept entry, except that a
 * usable image's size is read from the file when the caption is made.
 */
#include "apps/recovery/worker/kept_images.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "apps/common/desktop/local_time.hpp"
#include "apps/common/guest/export_record.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/disk_imaging.hpp"
#include "apps/recovery/worker/imaging_map.hpp"

namespace apps {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImageStemEnd = "-image";

bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string written_text(const fs::path& file) {
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(file, ec);
    // An unread time gives an empty text, and kept_image_caption then leaves out the date and its
    // separator.
    if (ec) return "";
    // The file clock's epoch need not be the Unix one, so the time goes through the system clock
    // before its seconds are counted.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(written).time_since_epoch());
    return format_unix_time(std::to_string(seconds.count()));
}

std::string identity_ending(const qvproto::DiskRecord& disk) {
    // The leading dash makes the identity match from a piece's start: "-5-500-image" does not fit
    // a stem ending in "15-500-image".
    return "-" + export_source_id(disk) + std::string(kImageStemEnd);
}

// The listed disk whose identity the stem carries.
const qvproto::DiskRecord* disk_of_stem(std::string_view stem, std::span<const qvproto::DiskRecord> disks) {
    // When two listed disks have the same identity, the first is taken.
    for (const qvproto::DiskRecord& disk : disks)
        if (stem.ends_with(identity_ending(disk))) return &disk;
    return nullptr;
}

// The name the disk had when it was imaged: a disk held or being let go is listed bare
// ("PhysicalDrive1"), its volume's label unread.
std::string disk_name_of(std::string_view stem, const qvproto::DiskRecord* disk) {
    if (!disk) return disk_name_in_stem(stem);
    // The disk must be the one disk_of_stem matched on this same stem; otherwise the stem could be
    // shorter than the ending and the subtraction would wrap.
    std::string name(stem.substr(0, stem.size() - identity_ending(*disk).size()));
    std::ranges::replace(name, '-', ' ');
    // A stem that is nothing but the identity ending leaves no name, so the disk's present name
    // stands in.
    return name.empty() ? disk_display_name(*disk) : name;
}

}  // namespace

std::string disk_name_in_stem(std::string_view stem) {
    if (stem.ends_with(kImageStemEnd)) stem.remove_suffix(kImageStemEnd.size());
    std::vector<std::string_view> pieces;
    for (std::size_t from = 0;;) {
        const std::size_t dash = stem.find('-', from);
        // At the last piece npos serves as the length, which takes the rest of the stem.
        pieces.push_back(stem.substr(from, dash == std::string_view::npos ? dash : dash - from));
        if (dash == std::string_view::npos) break;
        from = dash + 1;
    }
    // The identity ends in the disk's size, or in its size and a volume id.
    const std::size_t n = pieces.size();
    // "Disk-2-ModelX-500-1234" has 5 pieces and digits in the second to last, so the name is the
    // first 2: "Disk 2". "Disk-2-ModelX-500" falls to the second case, 4 - 2, with the same name.
    // The second-to-last piece is tested first so that a volume id of digits is not taken for the
    // size, and the least counts leave one piece for the name.
    std::size_t name_end = 0;
    if (n >= 4 && all_digits(pieces[n - 2]))
        name_end = n - 3;
    else if (n >= 3 && all_digits(pieces[n - 1]))
        name_end = n - 2;
    std::string name;
    for (std::size_t i = 0; i < name_end; ++i) {
        // Doubled dashes give empty pieces; skipping them keeps "A--B" from becoming a name with
        // two blanks.
        if (pieces[i].empty()) continue;
        if (!name.empty()) name += ' ';
        name += pieces[i];
    }
    // Without a recognizable identity the stem is returned whole, dashes included, less its
    // "-image" ending.
    return name.empty() ? std::string(stem) : name;
}

std::vector<KeptImage> kept_disk_images(const fs::path& folder, std::span<const qvproto::DiskRecord> disks) {
    std::vector<std::pair<fs::file_time_type, KeptImage>> found;
    std::error_code ec;
    // A folder that can't be opened gives an empty list, and an error part-way ends the walk with
    // the images found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& map_file = it->path();
        const std::string stem = map_file.stem().string();
        if (map_file.extension() != ".map" || !stem.ends_with(kImageStemEnd)) continue;
        fs::path image = map_file;
        image.replace_extension(".img");
        std::error_code file_ec;
        if (!fs::is_regular_file(image, file_ec)) continue;
        // A pass killed before it wrote its map has nothing to resume from.
        std::optional<ImagingMap> map = read_imaging_map_file(map_file);
        if (!map || map->blocks.empty()) continue;
        // If the time can't be read, the call gives the earliest file time, so the image sorts
        // last rather than being left out.
        const fs::file_time_type written = fs::last_write_time(map_file, file_ec);
        const qvproto::DiskRecord* disk = disk_of_stem(stem, disks);
        KeptImage kept;
        kept.image_path = image;
        kept.map_path = map_file;
        kept.disk_path = disk ? disk->disk_path : std::string();
        kept.disk_name = disk_name_of(stem, disk);
        kept.written = written_text(map_file);
        kept.usable = image_map_usable(*map);
        // The map is moved out only after image_map_usable has read it.
        kept.map = std::move(*map);
        found.emplace_back(written, std::move(kept));
    }
    std::ranges::stable_sort(found, [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<KeptImage> images;
    for (auto& [written, kept] : found) images.push_back(std::move(kept));
    return images;
}

std::optional<std::string> kept_image_title(const fs::path& image, std::span<const qvproto::DiskRecord> disks) {
    const std::string stem = image.stem().string();
    std::error_code ec;
    fs::path map_file = image;
    map_file.replace_extension(".map");
    // The map need only exist here; it is not read, so this title says nothing of whether passes
    // remain.
    if (image.extension() != ".img" || !stem.ends_with(kImageStemEnd) || !fs::is_regular_file(map_file, ec))
        return std::nullopt;
    return format_translated("{0} 的磁盘镜像", disk_name_of(stem, disk_of_stem(stem, disks)));
}

std::string kept_image_title(const KeptImage& image) {
    return format_translated(image.usable ? "{0} 的磁盘镜像" : "{0} 的磁盘镜像（未完成）", image.disk_name);
}

std::string kept_image_caption(const KeptImage& image) {
    const std::string date = image.written.empty() ? std::string() : image.written + " · ";
    if (image.usable) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(image.image_path, ec);
        // A size that can't be read is shown as 0 bytes; the caption is still made.
        return date + format_size(ec ? 0 : size);
    }
    const ImagingFigures figures = imaging_figures(image.map);
    // One decimal is kept: a fraction of 0.4567 reads as 45.7%.
    return date + format_translated("已复制 {0}%", fmt::format("{:.1f}", static_cast<double>(figures.copied_fraction) * 100.0));
}

}  // namespace apps
