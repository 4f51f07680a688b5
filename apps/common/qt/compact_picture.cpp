/*
 * Turns a picture into JPEG or PNG bytes and back into pixels. Encoding picks the format by
 * looking at the alpha values, and the key and size are set only once the bytes are written.
 * Decoding leaves the format to the image reader, which recognises it from the bytes.
 */
#include "apps/common/qt/compact_picture.hpp"

#include <QBuffer>
#include <QImageReader>

#include <atomic>

namespace apps {

namespace {

// High enough that the thumbnail of a photo shows no artefacts of its own.
constexpr int kJpegQuality = 90;

bool opaque(const QImage& picture) {
    if (!picture.hasAlphaChannel()) return true;
    // An alpha channel may still be 255 throughout; ARGB32 lets each row be read as QRgb.
    const QImage argb = picture.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            if (qAlpha(line[x]) != 255) return false;
    }
    return true;
}

}  // namespace

CompactPicture CompactPicture::encode(const QImage& picture) {
    static std::atomic<qint64> last_key{0};
    CompactPicture compact;
    if (picture.isNull()) return compact;
    QBuffer buffer(&compact.bytes_);
    buffer.open(QIODevice::WriteOnly);
    const bool written =
        opaque(picture) ? picture.save(&buffer, "JPG", kJpegQuality) : picture.save(&buffer, "PNG");
    if (!written) return {};
    compact.bytes_.squeeze();
    // Counts from 1, leaving 0 to the null picture; atomic, so threads never draw the same key.
    compact.key_ = ++last_key;
    compact.size_ = picture.size();
    return compact;
}

QImage CompactPicture::decoded(QSize scaled) const {
    if (is_null()) return {};
    QBuffer buffer;
    buffer.setData(bytes_);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (scaled.isValid() && scaled != size_) reader.setScaledSize(scaled);
    return reader.read();
}

}  // namespace apps
