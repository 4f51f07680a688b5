/*
 * Answers picture requests from the window's current state. Each provider compares the key in the
 * id with the key of the picture held now and returns a null image when they differ, so an old URL
 * never shows a newer picture.
 */
#include "apps/recovery/ui/backend/window_image_providers.hpp"

#include "apps/recovery/ui/backend/main_window.hpp"

namespace apps {

QSize covering_size(const QSize& picture, const QSize& requested) {
    if (picture.isEmpty() || requested.width() <= 0 || requested.height() <= 0) return picture;
    // For a 400x300 picture and a 100x100 request this gives 133x100, which is used; for 800x800
    // it would exceed the picture, so the picture's own size is returned.
    const QSize covering = picture.scaled(requested, Qt::KeepAspectRatioByExpanding);
    return covering.width() >= picture.width() ? picture : covering;
}

QImage RowThumbnailProvider::requestImage(const QString& id, QSize* size,
                                          const QSize& requested_size) {
    bool number = false;
    // An id such as "12/987" means row 12 with thumbnail key 987.
    const int row = id.section('/', 0, 0).toInt(&number);
    const FileRow* shown = number ? window_.files()->row_at(row) : nullptr;
    QImage image;
    // A row that is gone (a stale URL after a new listing) gives no picture.
    if (shown != nullptr) {
        const FileRow& entry = *shown;
        if (entry.has_thumbnail && id.section('/', 1, 1) == QString::number(entry.thumbnail.key()))
            image = entry.thumbnail.decoded(covering_size(entry.thumbnail.size(), requested_size));
    }
    if (size) *size = image.size();
    return image;
}

QImage PreviewImageProvider::requestImage(const QString& id, QSize* size,
                                          const QSize& requested_size) {
    const QImage picture = window_.preview_image();
    QImage image;
    if (id == QString::number(picture.cacheKey())) image = picture;
    // Unlike the row thumbnails, the preview is fitted inside the requested size and may be
    // enlarged.
    if (!image.isNull() && requested_size.isValid())
        image = image.scaled(requested_size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (size) *size = image.size();
    return image;
}

}  // namespace apps
