// A file name in the results folder, read back as an earlier result image.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "apps/recovery/worker/result_images.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path entry = std::filesystem::path("/results") / name;
    auto result = apps::read_result_entry(entry);
    // A result is always an image of a known mode, named as its own file.
    if (result && (result->path != entry || (result->mode != "carve" && result->mode != "undelete")))
        __builtin_trap();
    return 0;
}
