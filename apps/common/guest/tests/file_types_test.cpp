// File types by extension, scan categories and signatures, hidden and NAS system names.
#include <gtest/gtest.h>

#include "apps/common/guest/file_types.hpp"
#include "apps/common/tests/language_guard.hpp"

namespace apps {
namespace {

// The texts follow the global current_language, so it is set before the first lookup: 0 gives the
// Chinese texts in the table and 2 the English ones further down.
TEST(FileTypes, TypeTextAndIcon) {
    LanguageGuard guard;
    current_language = 0;
    struct Case {
        std::string_view name;
        bool folder;
        std::string_view text;
        std::string_view icon;
    };
    // Only the part after the last dot counts, so "archive.tar.gz" is a GZ file, and "README" and
    // "file." have no type. The folder flag wins over the name. An unknown extension is shown in
    // capitals, which may lengthen it: "ß" becomes "SS". A leading dot still starts an extension,
    // so ".txt" is a text document.
    const Case cases[] = {
        {"photo.JPG", false, "JPEG 图像", "image"},
        {"archive.tar.gz", false, "GZ 文件", "doc"},
        {"README", false, "文件", "doc"},
        {"file.", false, "文件", "doc"},
        {"x.zip", true, "文件夹", "folder"},
        {"report.docx", false, "Word 文档", "word"},
        {"slides.pptx", false, "PowerPoint 演示", "doc"},
        {"a.webp", false, "WEBP 文件", "doc"},
        {"IMG.nef", false, "RAW 照片", "image"},
        {"t.ß", false, "SS 文件", "doc"},
        {"a.xlsx", false, "Excel 表格", "sheet"},
        {"song.flac", false, "FLAC 音频", "music"},
        {".txt", false, "文本文档", "doc"},
    };
    for (const Case& c : cases) {
        FileTypeInfo info = file_type_text(c.name, c.folder);
        EXPECT_EQ(info.type_text, c.text) << c.name;
        EXPECT_EQ(info.icon_kind, c.icon) << c.name;
    }
    // The new language has to show at the next call, without any other step.
    current_language = 2;
    EXPECT_EQ(file_type_text("a.webp", false).type_text, "WEBP file");
    EXPECT_EQ(file_type_text("a.mov", false).type_text, "QuickTime video");
}

TEST(FileTypes, CategoriesAndPreviews) {
    // Takes a bare extension in either case, unlike the checks below, which take a whole file
    // name.
    EXPECT_EQ(file_category("JPG"), FileCategory::Photos);
    EXPECT_EQ(file_category("webp"), FileCategory::Other);
    EXPECT_EQ(file_category("gz"), FileCategory::Archives);
    EXPECT_EQ(file_category("3gp"), FileCategory::Videos);
    EXPECT_EQ(file_category("aac"), FileCategory::Music);
    EXPECT_EQ(file_category("rtf"), FileCategory::Documents);
    EXPECT_TRUE(decodable_image_type("a.JPEG"));
    // HEIC is not decodable here but does count for a shell thumbnail, so the two answers have to
    // stay separate.
    EXPECT_FALSE(decodable_image_type("a.heic"));
    EXPECT_TRUE(shell_thumbnail_type("a.heic"));
    EXPECT_TRUE(text_preview_type("notes.md"));
    EXPECT_TRUE(text_preview_type(".txt"));
    // Without a dot, "txt" is a name with no extension.
    EXPECT_FALSE(text_preview_type("txt"));
}

TEST(FileTypes, DeepScanSignatures) {
    EXPECT_EQ(deep_scan_signatures(true, true, true, true, true),
              "jpg,png,gif,tif,raf,orf,rw2,crw,psd,mov,mkv,riff,mp3,flac,pdf,doc,zip,rar,7z");
    EXPECT_EQ(deep_scan_signatures(true, true, false, false, false),
              "jpg,png,gif,tif,raf,orf,rw2,crw,psd,mov,mkv,riff");
    // "riff" is wanted by music as well as by the first two flags. It is listed once, at its first
    // place: after "mkv" above, after "flac" here.
    EXPECT_EQ(deep_scan_signatures(false, false, true, false, true), "mp3,flac,riff,zip,rar,7z");
    EXPECT_EQ(deep_scan_signatures(false, false, false, false, false), "");
}

TEST(FileTypes, SystemNames) {
    // The name begins with four NUL bytes, so the length 21 (4 + 17) is given; without it the view
    // would be empty. The same text without the NULs is an ordinary name and is shown.
    const std::string_view hfs_data("\0\0\0\0HFS+ Private Data", 21);
    for (std::string_view hidden : std::initializer_list<std::string_view>{
             "._x", "..", ".", "Thumbs.db", "System Volume Information", "$RECYCLE.BIN",
             ".kestrelvane", hfs_data})
        EXPECT_TRUE(is_hidden_system_name(hidden)) << hidden;
    // Case and full length matter: "thumbs.db" and ".kestrelvane-streams" differ from hidden names
    // just by case or by a suffix.
    for (std::string_view shown :
         {"_", "thumbs.db", "$Recycle.Bin", "HFS+ Private Data", ".kestrelvane-streams"})
        EXPECT_FALSE(is_hidden_system_name(shown)) << shown;

    EXPECT_TRUE(is_nas_system_name("#recycle", false));
    EXPECT_FALSE(is_nas_system_name("#recycle", true));
    EXPECT_TRUE(is_nas_system_name("@eaDir", true));
    for (std::string_view name : {"@SynoAnything", "SYNO@x", ".@x", ".@", "aquota.user"})
        EXPECT_TRUE(is_nas_system_name(name, false)) << name;
    // "@Syno" is the one match in this list: "@Syn" is too short and "@syno2" has the wrong case.
    for (std::string_view name : {"@Syn", "@syno2", "photos", "@Syno"})
        EXPECT_EQ(is_nas_system_name(name, false), name == "@Syno") << name;
}

}  // namespace
}  // namespace apps
