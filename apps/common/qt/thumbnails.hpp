// Thumbnails and previews decoded in this process, never by an outside thumbnailer: the
// picture's declared size is checked before anything is decoded (a small file that declares
// huge dimensions is refused), and decoders work under an allocation limit.
// Stand-in on this OS for the Windows shell's thumbnails: Qt's image decoders. Types without an
// in-process decoder (video, PDF, office documents) give no picture; a drive-letter path names
// the file under the host's drives folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "apps/common/base/rgba_image.hpp"

namespace apps {

// Largest picture decoded: pixels and side length as declared by the file.
inline constexpr std::uint64_t kMaxDecodePixels = 64ull * 1024 * 1024;
inline constexpr int kMaxDecodeSide = 32768;
// Qt's decoders refuse to allocate more than this (MiB).
inline constexpr int kDecodeAllocationLimitMiB = 256;

// A picture of the file, at most `size` pixels on its longer side; none when there is none.
std::optional<RgbaImage> item_thumbnail_rgba(std::string_view path, int size);
// The same for picture bytes already read (a found file's data from the guest).
std::optional<RgbaImage> decode_image_rgba(std::span<const std::uint8_t> bytes, int max_side);

struct PictureSize {
    int width = 0;
    int height = 0;
    bool operator==(const PictureSize&) const = default;
};
// Picture bytes decoded and resampled to the size `size_for` picks from the picture's own
// (upright) size; the same checks before decoding.
std::optional<RgbaImage> decode_image_rgba_sized(
    std::span<const std::uint8_t> bytes, const std::function<PictureSize(PictureSize)>& size_for);

}  // namespace apps
