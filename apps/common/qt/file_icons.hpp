// File-type icons for names that have no icon of the application's own: the icon theme's icon
// for the type's MIME type, as a 32-pixel RGBA image, cached per extension on each thread.
// Stand-in on this OS for the Windows shell's type icons: QMimeDatabase and the icon theme
// (the installed Adwaita theme when the platform names none). Call with a QGuiApplication alive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "apps/common/base/rgba_image.hpp"

namespace apps {

// Entries kept per thread; the oldest goes first when a new key would pass it.
inline constexpr std::size_t kIconCacheEntries = 512;

// "<dir>" for a folder, else the name's last "." and what follows, lower-cased ("" without one).
std::string icon_key(std::string_view name, bool is_folder);
// What the type lookup is asked with: "folder", or "file" and the key.
std::string icon_probe_name(std::string_view key, bool is_folder);

std::optional<RgbaImage> file_icon_rgba(std::string_view name, bool is_folder);

// A cached entry: an image, or none when the lookup gave nothing for the key.
const std::optional<RgbaImage>* icon_cache_get(std::string_view key);
void icon_cache_put(std::string_view key, std::optional<RgbaImage> image);
std::size_t icon_cache_size();

}  // namespace apps
