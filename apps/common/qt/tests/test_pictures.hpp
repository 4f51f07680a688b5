// Test support: pictures as files on a disk hold them, among them ones that lie about their size.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <span>

namespace apps::testing {

inline std::uint32_t png_crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline QByteArray encoded_picture(const QImage& image, const char* format = "PNG") {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

inline QByteArray png_of(const QImage& image) { return encoded_picture(image, "PNG"); }

// A small, valid PNG whose header declares the given size.
inline QByteArray png_declaring(std::uint32_t width, std::uint32_t height) {
    QImage tiny(1, 1, QImage::Format_RGB32);
    tiny.fill(Qt::red);
    QByteArray bytes = png_of(tiny);
    auto* ihdr = reinterpret_cast<std::uint8_t*>(bytes.data()) + 12;  // chunk type, then data
    for (int i = 0; i < 4; ++i) {
        ihdr[4 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        ihdr[8 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    std::uint32_t crc = png_crc32(ihdr, 17);
    for (int i = 0; i < 4; ++i) ihdr[17 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return bytes;
}

inline std::span<const std::uint8_t> span_of(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())};
}

}  // namespace apps::testing
