// The pictures QML asks for by URL:
//   image://icon/<colour>/<base64 SVG>            a line icon recoloured (alpha kept)
//   image://filetype/<kind>/<0|1 folder>/<rev>/<name>  the system icon or the built-in one by kind
//   image://thumbnail/<path>                      a picture decoded in process, size-checked first
#pragma once

#include <QQuickImageProvider>

namespace apps {

class AppInfo;

// Every non-transparent pixel takes `color`, keeping its own alpha.
QImage recolored(const QImage& image, const QColor& color);
QImage render_svg(const QByteArray& svg, QSize size);
// The built-in picture for a kind word (the generic file for any other word).
QByteArray builtin_file_icon_svg(const QString& kind);

class IconImageProvider : public QQuickImageProvider {
  public:
    IconImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requested_size) override;
};

class FileTypeImageProvider : public QQuickImageProvider {
  public:
    explicit FileTypeImageProvider(const AppInfo& app_info)
        : QQuickImageProvider(QQuickImageProvider::Image), app_info_(app_info) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requested_size) override;

  private:
    const AppInfo& app_info_;
};

class ThumbnailImageProvider : public QQuickImageProvider {
  public:
    ThumbnailImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requested_size) override;
};

}  // namespace apps
