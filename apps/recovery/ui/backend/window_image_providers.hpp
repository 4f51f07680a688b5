// Pictures the application already decoded, handed to QML by URL:
//   image://rowthumb/<row>/<key>   the thumbnail of one row of the window's file rows (the row
//                                  model's thumbnail key is these two)
//   image://preview/<key>          the window's preview picture
// The key is the picture's own, so a new picture gets a new URL and the old one is not
// served from the cache. Both run on the GUI thread (the views load them synchronously), where
// the models live.
#pragma once

#include <QQuickImageProvider>

namespace apps {

class MainWindow;

class RowThumbnailProvider : public QQuickImageProvider {
  public:
    explicit RowThumbnailProvider(const MainWindow& window)
        : QQuickImageProvider(QQuickImageProvider::Image), window_(window) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requested_size) override;

  private:
    const MainWindow& window_;
};

class PreviewImageProvider : public QQuickImageProvider {
  public:
    explicit PreviewImageProvider(const MainWindow& window)
        : QQuickImageProvider(QQuickImageProvider::Image), window_(window) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requested_size) override;

  private:
    const MainWindow& window_;
};

// The size a picture is scaled down (never up) to, to cover `requested` keeping its
// proportions.
QSize covering_size(const QSize& picture, const QSize& requested);

}  // namespace apps
