// The guest kernel and initial RAM disk that every utility VM boots, found once at engine start.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace engine {

struct GuestImages {
    std::filesystem::path kernel;  // the first of vmlinux, bzImage, Image in the guest image folder
    std::filesystem::path initrd;  // initrd.cpio.gz in the same folder
};

// KESTRELVANE_ENGINE_GUEST_DIR when set, else "guest" beside the engine executable.
std::filesystem::path guest_image_folder(const std::filesystem::path& executable_folder);

// The images, or "no guest images in {} (vmlinux and initrd.cpio.gz)" naming the folder.
std::expected<GuestImages, std::string> find_guest_images(
    const std::filesystem::path& executable_folder);

}  // namespace engine
