/*
 * Locates the kernel and initial RAM disk in one folder and fails with a text that names it when
 * either is absent.
 */
#include "engine/vm/guest_images.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace engine {
namespace {

namespace fs = std::filesystem;

// Any kind of item counts, as long as its attributes can be read.
bool has_attributes(const fs::path& path) {
    // With the error code, a path that cannot be queried gives false instead of an exception.
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

}  // namespace

fs::path guest_image_folder(const fs::path& executable_folder) {
    if (const char* dir = std::getenv("KESTRELVANE_ENGINE_GUEST_DIR")) return fs::path(dir);
    return executable_folder / "guest";
}

std::expected<GuestImages, std::string> find_guest_images(const fs::path& executable_folder) {
    const fs::path folder = guest_image_folder(executable_folder);
    GuestImages images;
    // The order decides: a folder with both vmlinux and Image gives vmlinux. With no match the
    // kernel path stays empty, which the check below relies on.
    for (const char* name : {"vmlinux", "bzImage", "Image"}) {
        if (has_attributes(folder / name)) {
            images.kernel = folder / name;
            break;
        }
    }
    images.initrd = folder / "initrd.cpio.gz";
    if (images.kernel.empty() || !has_attributes(images.initrd))
        return std::unexpected(
            fmt::format("no guest images in {} (vmlinux and initrd.cpio.gz)", folder.string()));
    return images;
}

}  // namespace engine
