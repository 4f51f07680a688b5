// Planted file contents for the tests that run the app against sample disks: the same seed gives
// the same bytes, so a recovered copy can be compared with what was planted.
#pragma once

#include <QBuffer>
#include <QImage>

#include <cstddef>
#include <cstdint>
#include <string>

namespace apps::testing {

// A small JPEG whose pixels follow the seed.
inline std::string jpeg_bytes(int seed, int width = 160, int height = 120) {
    QImage picture(width, height, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb((x * 7 + seed) % 256, (y * 5 + seed) % 256, (x * y + seed) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG", 90);
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

// Bytes that do not compress, from a xorshift sequence.
inline std::string random_bytes(std::size_t size, std::uint32_t seed = 2463534242u) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return bytes;
}

}  // namespace apps::testing
