/*
 * Decodes a picture from a file or from memory into RGBA pixels of a chosen size. The entry
 * functions wrap their source in a QIODevice and pass it to decode along with a rule that maps the
 * picture's upright size to the output size. decode reads the header, applies the limits and asks
 * the rule before it reads any pixels, and that order must stay. Failures at any of these stages
 * come back as nullopt, without a reason.
 */
#include "apps/common/qt/thumbnails.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImageReader>

#include <mutex>

#include "apps/common/qt/qt_images.hpp"
#include "qvwin/base/host_paths.hpp"

namespace apps {
namespace {

// Qt keeps this limit for the whole process, so it also binds other users of QImageReader;
// call_once keeps concurrent first decodes from racing to set it.
void set_allocation_limit() {
    static std::once_flag once;
    std::call_once(once, [] { QImageReader::setAllocationLimit(kDecodeAllocationLimitMiB); });
}

using SizeRule = std::function<PictureSize(PictureSize)>;

std::optional<RgbaImage> decode(QIODevice& device, const SizeRule& size_for) {
    set_allocation_limit();
    QImageReader reader(&device);
    reader.setAutoTransform(true);
    // The header's size decides before any pixel is decoded.
    QSize declared = reader.size();
    if (!declared.isValid() || declared.isEmpty()) return std::nullopt;
    if (declared.width() > kMaxDecodeSide || declared.height() > kMaxDecodeSide)
        return std::nullopt;
    // The limit is inclusive: 8192 x 8192 is exactly 67,108,864 pixels and passes.
    if (static_cast<std::uint64_t>(declared.width()) *
            static_cast<std::uint64_t>(declared.height()) >
        kMaxDecodePixels)
        return std::nullopt;
    // size() is the stored size, before the orientation tag is applied. The Rotate90 bit is also
    // set in the 270 degree and mirrored quarter turns, so one test covers every case that swaps
    // the sides.
    bool turned = (reader.transformation() & QImageIOHandler::TransformationRotate90) != 0;
    QSize upright = turned ? declared.transposed() : declared;
    PictureSize chosen = size_for({upright.width(), upright.height()});
    // A rule can turn a picture down by returning a side of zero or less.
    if (chosen.width <= 0 || chosen.height <= 0) return std::nullopt;
    QSize wanted(chosen.width, chosen.height);
    // Decoders that can scale while decoding only ever shrink; the rest is resampled after.
    QSize stored = turned ? wanted.transposed() : wanted;
    // Scaling happens before the automatic turn, hence the stored orientation: a 4000 x 3000
    // picture with a quarter turn and a limit of 100 is wanted as 75 x 100 but scaled as 100 x 75.
    if (reader.supportsOption(QImageIOHandler::ScaledSize) && stored.width() <= declared.width() &&
        stored.height() <= declared.height())
        reader.setScaledSize(stored);
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    // Reached when the decoder could not scale or the rule asked for an enlargement. The rule has
    // already settled both sides, so the ratio is ignored.
    if (image.size() != wanted)
        image = image.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return rgba_from_qimage(image);
}

// Fits within max_side x max_side, never enlarged.
SizeRule within_side(int max_side) {
    return [max_side](PictureSize size) {
        QSize wanted(size.width, size.height);
        if (wanted.width() > max_side || wanted.height() > max_side)
            wanted.scale(max_side, max_side, Qt::KeepAspectRatio);
        // Integer scaling can round a side to zero: 10000 x 1 within 100 gives 100 x 0, which
        // becomes 1 x 1.
        if (wanted.isEmpty()) wanted = QSize(1, 1);
        return PictureSize{wanted.width(), wanted.height()};
    };
}

std::optional<RgbaImage> decode_bytes(std::span<const std::uint8_t> bytes,
                                      const SizeRule& size_for) {
    // fromRawData does not copy, so the caller's bytes must stay valid and unchanged until decode
    // returns.
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    return decode(buffer, size_for);
}

}  // namespace

std::optional<RgbaImage> item_thumbnail_rgba(std::string_view path, int size) {
    if (size <= 0) return std::nullopt;
    std::string native = qvwin::native_path(path).string();
    QFile file(QString::fromStdString(native));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return decode(file, within_side(size));
}

std::optional<RgbaImage> decode_image_rgba(std::span<const std::uint8_t> bytes, int max_side) {
    if (max_side <= 0) return std::nullopt;
    return decode_bytes(bytes, within_side(max_side));
}

std::optional<RgbaImage> decode_image_rgba_sized(
    std::span<const std::uint8_t> bytes, const std::function<PictureSize(PictureSize)>& size_for) {
    return decode_bytes(bytes, size_for);
}

}  // namespace apps
