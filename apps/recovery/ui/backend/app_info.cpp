/*
 * Keeps the version text and a replaceable icon lookup, and signals changes so that QML bindings
 * read them again.
 */
#include "apps/recovery/ui/backend/app_info.hpp"

#include "apps/common/qt/file_icons.hpp"
#include "apps/common/qt/qt_images.hpp"

namespace apps {

void AppInfo::set_app_version(const QString& version) {
    if (version == app_version_) return;
    app_version_ = version;
    emit appVersionChanged();
}

void AppInfo::set_file_icon(FileIconHandler handler) {
    file_icon_ = std::move(handler);
    // Counted up on every install, without comparing, since two std::function objects cannot be
    // tested for equality.
    ++file_icon_revision_;
    emit fileIconRevisionChanged();
}

QImage AppInfo::file_icon(const QString& name, bool is_directory) const {
    return file_icon_ ? file_icon_(name, is_directory) : QImage();
}

void install_common_file_icons(AppInfo& app_info) {
    app_info.set_file_icon([](const QString& name, bool is_directory) {
        // A type without an icon gives the empty image, as a missing handler does.
        std::optional<RgbaImage> icon = file_icon_rgba(name.toStdString(), is_directory);
        return icon ? qimage_from_rgba(*icon) : QImage();
    });
}

}  // namespace apps
