// Previews: text cut to its limits, pictures fitted into the box and refused when they lie
// about their size.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "apps/common/qt/tests/qt_app.hpp"
#include "apps/common/qt/tests/test_pictures.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/previews.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"

namespace apps {
namespace {

std::vector<std::uint8_t> bytes_of(const QByteArray& bytes) {
    auto span = testing::span_of(bytes);
    return {span.begin(), span.end()};
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a three-byte character
// counts once. This holds only for valid UTF-8, which the previews should be.
std::size_t scalar_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

TEST(Previews, TextIsCutToItsLimitWithBrokenCharactersReplaced) {
    // The read ends inside a three-byte character.
    std::string cut = std::string("ab") + "\xE4\xB8";
    // The two leftover bytes are one cut character and become one U+FFFD (EF BF BD), not two.
    EXPECT_EQ(text_preview(cut), "ab\xEF\xBF\xBD");
    // The literals are split because a hex escape would take the following b as another digit.
    EXPECT_EQ(text_preview("a\xFF" "b"), "a\xEF\xBF\xBD" "b");

    std::string chinese;
    // 4000 characters of three bytes each: a limit counted in bytes would show a third of the text
    // or end inside a character.
    for (int i = 0; i < 4000; ++i) chinese += "恢";
    std::string shown = text_preview(chinese);
    EXPECT_EQ(scalar_count(shown), kTextPreviewChars);
    EXPECT_EQ(shown.size(), kTextPreviewChars * 3);
    EXPECT_EQ(text_preview(std::string(2999, 'x')).size(), 2999u);
}

TEST(Previews, PicturesFitTheBoxEnlargedOrShrunk) {
    struct Case {
        PictureSize picture, box, expected;
    };
    // The smaller of the two ratios scales both sides: for 100x50 they are 16 and 24, so 16 gives
    // 1600x800. A side that would round to nothing stays at 1, as for 1x10000, whose width would
    // be 0.12.
    const Case cases[] = {
        {{100, 50}, {1600, 1200}, {1600, 800}},
        {{4000, 3000}, {1600, 1200}, {1600, 1200}},
        {{1, 10000}, {1600, 1200}, {1, 1200}},
        {{10000, 1}, {240, 180}, {240, 1}},
        {{3, 2}, {240, 180}, {240, 160}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fitted_size(c.picture, c.box.width, c.box.height), c.expected)
            << c.picture.width << "x" << c.picture.height;
    }
}

TEST(Previews, DecodesPicturesAndRefusesHugeDeclaredSizesAtOnce) {
    testing::qt_app();
    QImage small(100, 50, QImage::Format_RGB32);
    small.fill(QColor(200, 10, 20));
    std::optional<RgbaImage> preview =
        decode_thumbnail(bytes_of(testing::png_of(small)), kPreviewWidth, kPreviewHeight);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width, 1600u);
    EXPECT_EQ(preview->height, 800u);
    // Four bytes a pixel in the order red, green, blue, alpha, with no padding between rows.
    EXPECT_EQ(preview->pixels.size(), 1600u * 800u * 4u);
    EXPECT_EQ(preview->pixels[0], 200);
    EXPECT_EQ(preview->pixels[3], 255);

    QImage big(400, 300, QImage::Format_RGB32);
    big.fill(Qt::green);
    preview = decode_thumbnail(bytes_of(testing::encoded_picture(big, "JPEG")), 240, 180);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width, 240u);
    EXPECT_EQ(preview->height, 180u);

    // At four bytes a pixel 50000x50000 would take 10 GB, so the refusal has to come from the
    // declared size, before the pixels are decoded. The time bound is wide enough for a slow
    // machine.
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(decode_thumbnail(bytes_of(testing::png_declaring(50000, 50000)),
                               kPreviewWidth, kPreviewHeight),
              std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(decode_thumbnail(bytes_of(QByteArray("not a picture")), 240, 180),
              std::nullopt);
}

TEST(Previews, DetailLineNamesTypeAndSize) {
    DirEntry notes;
    notes.name = "notes.txt";
    notes.size = 2048;
    // The type comes from the extension, and 2048 / 1024 gives 2.00 KB.
    EXPECT_EQ(entry_detail_line(notes), std::string(tr("文本文档")) + " · 2.00 KB");
    DirEntry photos;
    photos.name = "photos";
    photos.is_dir = true;
    // A folder shows its type alone, with no size behind it.
    EXPECT_EQ(entry_detail_line(photos), tr("文件夹"));
}

}  // namespace
}  // namespace apps
