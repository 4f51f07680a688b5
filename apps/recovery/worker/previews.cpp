#include "apps/recovery/worker/previews.hpp"

#include <cmath>

#include <fmt/format.h>

#include "apps/common/display_format.hpp"
#include "apps/common/file_types.hpp"
#include "qvproto/utf8.hpp"

namespace apps {

std::string text_preview(std::string_view bytes) {
    std::string text = qvproto::utf8_lossy(bytes);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts_char && chars++ == kTextPreviewChars) {
            text.resize(i);
            break;
        }
    }
    return text;
}

PictureSize fitted_size(PictureSize picture, int box_width, int box_height) {
    if (picture.width <= 0 || picture.height <= 0) return {};
    double factor = std::min(static_cast<double>(box_width) / picture.width,
                             static_cast<double>(box_height) / picture.height);
    auto side = [factor](int length) {
        return std::max(1, static_cast<int>(std::lround(length * factor)));
    };
    return {side(picture.width), side(picture.height)};
}

std::optional<RgbaImage> decode_thumbnail(std::span<const std::uint8_t> bytes, int max_width,
                                          int max_height) {
    return decode_image_rgba_sized(bytes, [=](PictureSize picture) {
        return fitted_size(picture, max_width, max_height);
    });
}

std::string entry_detail_line(const DirEntry& entry) {
    std::string type = file_type_text(entry.name, entry.is_dir).type_text;
    if (entry.is_dir) return type;
    return fmt::format("{} · {}", type, format_size(entry.size));
}

}  // namespace apps
