/*
 * Finds the icon for a file name by way of its extension. The name is reduced to a key, and the
 * key is looked up in the thread's cache; on a miss, a made-up file name with that extension gives
 * the MIME type, whose theme icon is drawn and converted to RGBA. The result is stored under the
 * key even when there is none, so a failed lookup is not repeated.
 */
#include "apps/common/qt/file_icons.hpp"

#include <QIcon>
#include <QImage>
#include <QMimeDatabase>
#include <QPixmap>
#include <QStandardPaths>

#include <deque>
#include <map>

#include "apps/common/qt/qt_images.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace apps {
namespace {

constexpr int kIconSize = 32;

// Both members hold the same keys, once each; eviction relies on it.
struct IconCache {
    std::map<std::string, std::optional<RgbaImage>, std::less<>> entries;
    std::deque<std::string> order;  // oldest first
};

IconCache& cache() {
    // One cache per thread, so no lock is needed.
    thread_local IconCache c;
    return c;
}

// A platform without a desktop theme (offscreen, a bare X server) names no icon theme and
// searches no system folder: take the installed Adwaita theme from the XDG data folders.
void ensure_icon_theme() {
    // A theme the platform has named is left alone, which also makes later calls return here.
    if (!QIcon::themeName().isEmpty()) return;
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& dir :
         QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                   QStandardPaths::LocateDirectory)) {
        if (!paths.contains(dir)) paths.append(dir);
    }
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(QStringLiteral("Adwaita"));
}

QIcon theme_icon(const QMimeType& type) {
    ensure_icon_theme();
    QIcon icon = QIcon::fromTheme(type.iconName());
    // The generic icon stands for a whole family of types, for themes without the exact one.
    if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
    return icon;
}

}  // namespace

std::string icon_key(std::string_view name, bool is_folder) {
    if (is_folder) return "<dir>";
    std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".bashrc" has the key "".
    if (dot == std::string_view::npos || dot == 0) return "";
    return qvwin::unicode_lower(name.substr(dot));
}

std::string icon_probe_name(std::string_view key, bool is_folder) {
    if (is_folder) return "folder";
    return "file" + std::string(key);
}

const std::optional<RgbaImage>* icon_cache_get(std::string_view key) {
    auto it = cache().entries.find(key);
    // Null means the key was never stored or has been evicted; a pointer to an empty optional
    // means a known miss. The pointer holds until its entry is evicted.
    return it == cache().entries.end() ? nullptr : &it->second;
}

void icon_cache_put(std::string_view key, std::optional<RgbaImage> image) {
    IconCache& c = cache();
    auto it = c.entries.find(key);
    if (it != c.entries.end()) {
        // A replaced entry keeps its place in the order, so it gets no older or younger.
        it->second = std::move(image);
        return;
    }
    if (c.entries.size() >= kIconCacheEntries) {
        c.entries.erase(c.order.front());
        c.order.pop_front();
    }
    c.entries.emplace(std::string(key), std::move(image));
    c.order.emplace_back(key);
}

std::size_t icon_cache_size() {
    return cache().entries.size();
}

std::optional<RgbaImage> file_icon_rgba(std::string_view name, bool is_folder) {
    std::string key = icon_key(name, is_folder);
    if (const std::optional<RgbaImage>* cached = icon_cache_get(key)) return *cached;
    QMimeDatabase mime;
    QMimeType type = is_folder
                         ? mime.mimeTypeForName(QStringLiteral("inode/directory"))
                         : mime.mimeTypeForFile(QString::fromStdString(icon_probe_name(key, false)),
                                                QMimeDatabase::MatchExtension);
    std::optional<RgbaImage> image;
    QIcon icon = theme_icon(type);
    if (!icon.isNull()) {
        QImage picture = icon.pixmap(kIconSize, kIconSize).toImage();
        if (!picture.isNull()) image = rgba_from_qimage(picture);
    }
    icon_cache_put(key, image);
    return image;
}

}  // namespace apps
