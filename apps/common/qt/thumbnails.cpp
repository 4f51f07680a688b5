#include "apps/common/qt/thumbnails.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImageReader>

#include <mutex>

#include "apps/common/qt/qt_images.hpp"

namespace apps {
namespace {

void set_allocation_limit() {
    static std::once_flag once;
    std::call_once(once, [] { QImageReader::setAllocationLimit(kDecodeAllocationLimitMiB); });
}

std::optional<RgbaImage> decode(QIODevice& device, int max_side) {
    if (max_side <= 0) return std::nullopt;
    set_allocation_limit();
    QImageReader reader(&device);
    reader.setAutoTransform(true);
    // The header's size decides before any pixel is decoded.
    QSize declared = reader.size();
    if (!declared.isValid() || declared.isEmpty()) return std::nullopt;
    if (declared.width() > kMaxDecodeSide || declared.height() > kMaxDecodeSide)
        return std::nullopt;
    if (static_cast<std::uint64_t>(declared.width()) *
            static_cast<std::uint64_t>(declared.height()) >
        kMaxDecodePixels)
        return std::nullopt;
    QSize wanted = declared;
    if (wanted.width() > max_side || wanted.height() > max_side)
        wanted.scale(max_side, max_side, Qt::KeepAspectRatio);
    if (wanted.isEmpty()) wanted = QSize(1, 1);
    if (reader.supportsOption(QImageIOHandler::ScaledSize)) reader.setScaledSize(wanted);
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    if (image.width() > max_side || image.height() > max_side)
        image = image.scaled(max_side, max_side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return rgba_from_qimage(image);
}

}  // namespace

std::optional<RgbaImage> item_thumbnail_rgba(std::string_view path, int size) {
    QFile file(QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return decode(file, size);
}

std::optional<RgbaImage> decode_image_rgba(std::span<const std::uint8_t> bytes, int max_side) {
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    return decode(buffer, max_side);
}

}  // namespace apps
