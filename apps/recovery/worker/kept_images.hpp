// The disk images that imaging passes left in a results folder, finished or stopped part-way,
// read back with their maps so the window can list each once, by its disk's name and date.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/common/guest/mount_options.hpp"
#include "qvproto/records.hpp"

namespace apps {

struct KeptImage {
    std::filesystem::path image_path;
    std::filesystem::path map_path;
    // The listed disk the image was made of (by its identity), empty when it is not plugged in.
    std::string disk_path;
    // The disk's name as the file keeps it, from when it was imaged.
    std::string disk_name;
    // When the map was last written, as "2026/10/18 16:24".
    std::string written;
    ImagingMap map;
    // Every area read, or given up on sector by sector: the image can stand in for its disk.
    bool usable = false;
};

// The imaging pairs (a "-image.img" beside its readable ".map") of `folder`, newest map first.
std::vector<KeptImage> kept_disk_images(const std::filesystem::path& folder,
                                        std::span<const qvproto::DiskRecord> disks);

// The disk's name kept in an image's file-name stem: the part before the disk's identity
// ("{model}-{size}" and an optional volume id), its dashes blanks again.
std::string disk_name_in_stem(std::string_view stem);

// The name the window gives an image made by imaging: "{disk} 的磁盘镜像" (with "（未完成）"
// while passes remain); none for any other file.
std::optional<std::string> kept_image_title(const std::filesystem::path& image,
                                            std::span<const qvproto::DiskRecord> disks);
std::string kept_image_title(const KeptImage& image);
// "{date} · {size}" once usable, else "{date} · 已复制 {0}%": the title says it is an image.
std::string kept_image_caption(const KeptImage& image);

}  // namespace apps
