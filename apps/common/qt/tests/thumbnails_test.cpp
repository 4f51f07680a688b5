// Pictures decoded in process: sizes checked before decoding, scaled to the thumbnail size.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <array>
#include <filesystem>
#include <fstream>

#include "apps/common/qt/thumbnails.hpp"
#include "qt_app.hpp"
#include "test_pictures.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"

namespace apps {
namespace {

using testing::png_declaring;
using testing::png_of;
using testing::span_of;

// Each test writes into its own folder from dir, while the application object is a static that
// every SetUp call after the first merely finds again.
class Thumbnails : public ::testing::Test {
  protected:
    qvwin::testing::TempHostRoot dir;
    void SetUp() override { testing::qt_app(); }
    std::string write(const std::string& name, const QByteArray& bytes) {
        std::string path = (dir.path() / name).string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before its path is handed to a decoder.
        std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
        return path;
    }
};

TEST_F(Thumbnails, DecodedAndScaled) {
    QImage picture(400, 200, QImage::Format_RGB32);
    picture.fill(QColor(10, 200, 30));
    // The longer side, 400, comes down to 100 and the other follows the ratio: 200 * 100 / 400 =
    // 50.
    std::optional<RgbaImage> thumb = item_thumbnail_rgba(write("wide.png", png_of(picture)), 100);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width, 100u);
    EXPECT_EQ(thumb->height, 50u);
    // Four bytes per pixel, 20000 in all; asserted because the indexing below needs the bytes to
    // be there.
    ASSERT_EQ(thumb->pixels.size(), 100u * 50u * 4u);
    EXPECT_EQ((std::array<std::uint8_t, 4>{thumb->pixels[0], thumb->pixels[1], thumb->pixels[2],
                                           thumb->pixels[3]}),
              (std::array<std::uint8_t, 4>{10, 200, 30, 255}));

    QByteArray jpeg = testing::encoded_picture(picture, "JPEG");
    // JPEG is lossy, so only the dimensions are compared here, not exact colours as for the PNG.
    thumb = decode_image_rgba(span_of(jpeg), 1000);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width, 400u);  // never enlarged
    EXPECT_EQ(thumb->height, 200u);

    // A picture without any alpha comes out opaque; straight alpha is kept otherwise.
    QImage clear(4, 4, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    thumb = decode_image_rgba(span_of(png_of(clear)), 64);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->pixels[3], 255);
    QImage half(2, 1, QImage::Format_ARGB32);
    half.fill(QColor(255, 0, 0, 128));
    thumb = decode_image_rgba(span_of(png_of(half)), 64);
    ASSERT_TRUE(thumb);
    // Premultiplied pixels would hold 128 here; 255 shows that red was not scaled by the alpha.
    EXPECT_EQ(thumb->pixels[0], 255);
    EXPECT_EQ(thumb->pixels[3], 128);
}

TEST_F(Thumbnails, HugeDeclaredSizesAreRefusedBeforeDecoding) {
    // 100000 breaks the side limit of 32768, although the file itself stays under 200 bytes.
    QByteArray bomb = png_declaring(100000, 100000);
    ASSERT_LT(bomb.size(), 200);
    EXPECT_EQ(item_thumbnail_rgba(write("bomb.png", bomb), 256), std::nullopt);
    // Both sides pass the side limit, but 900,000,000 pixels exceed the 67,108,864 allowed.
    EXPECT_EQ(decode_image_rgba(span_of(png_declaring(30000, 30000)), 256), std::nullopt);
    // The reverse case: only 40000 pixels, refused for the long side alone.
    EXPECT_EQ(decode_image_rgba(span_of(png_declaring(40000, 1)), 256), std::nullopt);
    // A declared size within the limits but data that is not there decodes to nothing.
    EXPECT_EQ(decode_image_rgba(span_of(png_declaring(2000, 2000)), 256), std::nullopt);
}

TEST_F(Thumbnails, NoPictureWithoutADecoder) {
    EXPECT_EQ(item_thumbnail_rgba(write("notes.txt", "plain text, not a picture"), 128),
              std::nullopt);
    // The length is explicit because the data starts with zero bytes, where a C string would end.
    // The literal is split after \x18 because the f of ftyp would otherwise be read as another hex
    // digit.
    EXPECT_EQ(item_thumbnail_rgba(write("clip.mp4", QByteArray("\0\0\0\x18"
                                                               "ftypmp42",
                                                               12)),
                                  128),
              std::nullopt);
    EXPECT_EQ(item_thumbnail_rgba((dir.path() / "missing.png").string(), 128), std::nullopt);
    EXPECT_EQ(decode_image_rgba({}, 128), std::nullopt);
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    // The picture itself is valid, so the refusal comes from the limit of 0 alone.
    EXPECT_EQ(decode_image_rgba(span_of(png_of(picture)), 0), std::nullopt);
}

}  // namespace
}  // namespace apps
