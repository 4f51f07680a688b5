// Pictures held encoded: far smaller than their pixels, shared by copies, and given back.
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cstdlib>

#include "apps/common/qt/compact_picture.hpp"
#include "qt_app.hpp"

namespace apps {
namespace {

// Smooth shading with some grain, as a photo's thumbnail has.
QImage photo_like(int width, int height) {
    QImage picture(width, height, QImage::Format_RGB32);
    // A fixed seed gives the same grain on every call, so two pictures of one size are equal.
    unsigned grain = 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            grain = grain * 1103515245u + 12345u;
            // The remainder is 0 to 8, so the noise runs from -4 to 4; the clamp keeps x = 0 from
            // going below 0.
            const int noise = static_cast<int>((grain >> 16) % 9) - 4;
            picture.setPixel(
                x, y, qRgb(std::clamp(x + noise, 0, 255), std::clamp(y + 40 + noise, 0, 255), 120));
        }
    return picture;
}

// Compares colour only, not alpha, and walks a's size, so b must be at least as large.
int largest_difference(const QImage& a, const QImage& b) {
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)),
                                std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
        }
    return largest;
}

TEST(CompactPicture, AnOpaquePictureTakesAFractionOfItsPixels) {
    testing::qt_app();
    const QImage photo = photo_like(240, 180);
    const CompactPicture compact = CompactPicture::encode(photo);
    // The limit is 32,400 bytes, against 172,800 for the pixels at four bytes each.
    EXPECT_LT(compact.bytes().size(), 240 * 180 * 3 / 4);
    const QImage back = compact.decoded();
    ASSERT_EQ(back.size(), photo.size());
    // JPEG is lossy, so each channel may be off by a little.
    EXPECT_LE(largest_difference(back, photo), 24);
}

TEST(CompactPicture, TransparencyIsKeptExactly) {
    testing::qt_app();
    QImage picture(30, 20, QImage::Format_ARGB32);
    picture.fill(qRgba(10, 20, 30, 255));
    // One pixel that isn't opaque is enough to choose PNG; as JPEG, the alpha of 128 would be
    // lost.
    picture.setPixel(3, 4, qRgba(200, 100, 50, 128));
    const QImage back = CompactPicture::encode(picture).decoded();
    ASSERT_EQ(back.size(), picture.size());
    EXPECT_EQ(back.pixel(3, 4), picture.pixel(3, 4));
    EXPECT_EQ(back.pixel(0, 0), picture.pixel(0, 0));
}

TEST(CompactPicture, CopiesShareTheBytesAndTheKey) {
    testing::qt_app();
    const CompactPicture first = CompactPicture::encode(photo_like(8, 8));
    const CompactPicture copy = first;  // NOLINT(performance-unnecessary-copy-initialization)
    // Compares addresses, not contents: the copy must point at the very same bytes.
    EXPECT_EQ(copy.bytes().constData(), first.bytes().constData());
    EXPECT_EQ(copy.key(), first.key());
    EXPECT_EQ(copy, first);
    // The same pixels encoded again, so the key is what tells the two apart; equality compares it
    // along with size and bytes.
    const CompactPicture other = CompactPicture::encode(photo_like(8, 8));
    EXPECT_NE(other.key(), first.key()) << "another picture, another key";
    EXPECT_NE(other, first);

    const CompactPicture none = CompactPicture::encode(QImage());
    EXPECT_TRUE(none.is_null());
    EXPECT_TRUE(none.decoded().isNull());
    // A null picture returns before a key is drawn, so it equals a default-constructed one.
    EXPECT_EQ(none, CompactPicture());
}

}  // namespace
}  // namespace apps
