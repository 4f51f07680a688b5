// File-type icons from the icon theme, cached per extension with a bound.
#include <gtest/gtest.h>

#include "apps/common/qt/file_icons.hpp"
#include "qt_app.hpp"

namespace apps {
namespace {

TEST(FileIcons, KeysAndProbeNames) {
    EXPECT_EQ(icon_key("photo.JPG", false), ".jpg");
    EXPECT_EQ(icon_key("photo.jpg", false), ".jpg");
    EXPECT_EQ(icon_key("README", false), "");
    EXPECT_EQ(icon_key(".bashrc", false), "");
    // Only the last dot counts, so "a.tar.GZ" goes by ".gz"; lower-casing reaches beyond ASCII, as
    // the next name shows.
    EXPECT_EQ(icon_key("a.tar.GZ", false), ".gz");
    EXPECT_EQ(icon_key("x.ÉTÉ", false), ".été");
    EXPECT_EQ(icon_key("x.zip", true), "<dir>");
    EXPECT_EQ(icon_probe_name("", false), "file");
    EXPECT_EQ(icon_probe_name(".jpg", false), "file.jpg");
    EXPECT_EQ(icon_probe_name("<dir>", true), "folder");
}

TEST(FileIcons, ThemeIconsAreCached) {
    testing::qt_app();
    std::optional<RgbaImage> jpg = file_icon_rgba("photo.JPG", false);
    ASSERT_TRUE(jpg);
    EXPECT_EQ(jpg->width, 32u);
    EXPECT_EQ(jpg->pixels.size(), 32u * 32u * 4u);
    // The name was "photo.JPG", but the entry lies under the lower-cased key, which is why
    // "other.jpg" gets the same image.
    const std::optional<RgbaImage>* cached = icon_cache_get(".jpg");
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(*cached, jpg);
    EXPECT_EQ(file_icon_rgba("other.jpg", false), jpg);

    std::optional<RgbaImage> folder = file_icon_rgba("x.zip", true);
    ASSERT_TRUE(folder);
    EXPECT_NE(folder, jpg);
    EXPECT_NE(icon_cache_get("<dir>"), nullptr);

    // A key that gave nothing is remembered as nothing and not asked again.
    icon_cache_put(".nothing", std::nullopt);
    const std::optional<RgbaImage>* none = icon_cache_get(".nothing");
    ASSERT_NE(none, nullptr);
    EXPECT_FALSE(none->has_value());
    // The name lowers to ".nothing" and finds the stored miss, so no theme lookup takes place.
    EXPECT_EQ(file_icon_rgba("a.NOTHING", false), std::nullopt);
}

TEST(FileIcons, CacheIsBounded) {
    // With 512 entries allowed, 552 new keys push out whatever was there before and then ".k0" to
    // ".k39", leaving ".k40" to ".k551". The cache itself needs no application object.
    for (std::size_t i = 0; i < kIconCacheEntries + 40; ++i)
        icon_cache_put(".k" + std::to_string(i), std::nullopt);
    EXPECT_EQ(icon_cache_size(), kIconCacheEntries);
    EXPECT_EQ(icon_cache_get(".k0"), nullptr);
    EXPECT_NE(icon_cache_get(".k" + std::to_string(kIconCacheEntries + 39)), nullptr);
}

}  // namespace
}  // namespace apps
