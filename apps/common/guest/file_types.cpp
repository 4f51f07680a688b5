/*
 * Sorts files and folder entries by name alone, without looking at their content. Tests on
 * extensions compare in lower case, so entries in those lists must be lower case; tests for system
 * names compare the whole name, with case. The lists are independent of each other, so a new
 * extension has to be added to each one it belongs in. For example, webp is in the shell thumbnail
 * list only, so its category is Other and its type text is the generic one.
 */
#include "apps/common/guest/file_types.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "apps/common/text/text_helpers.hpp"
#include "apps/common/text/translation.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace apps {
namespace {

using Names = std::initializer_list<std::string_view>;

bool among(std::string_view text, Names names) {
    return std::find(names.begin(), names.end(), text) != names.end();
}

// A name without a dot matches no list.
bool extension_among(std::string_view name, Names names) {
    std::optional<std::string> ext = file_extension(name);
    return ext && among(*ext, names);
}

// An initializer_list does not own its elements. The rows of kTypeRows are initialised in place
// with braces, which keeps their arrays alive as long as the table; a row copied out of a
// temporary would point at a dead array.
struct TypeRow {
    Names extensions;
    std::string_view text;
    std::string_view icon;
};

// The first row holding the extension wins. The texts are passed through tr when used, so they
// double as translation keys.
const TypeRow kTypeRows[] = {
    {{"jpg", "jpeg"}, "JPEG 图像", "image"},
    {{"png"}, "PNG 图像", "image"},
    {{"gif"}, "GIF 图像", "image"},
    {{"tif", "tiff"}, "TIFF 图像", "image"},
    {{"heic"}, "HEIC 图像", "image"},
    {{"bmp"}, "BMP 图像", "image"},
    {{"raf", "orf", "rw2", "crw", "cr2", "nef", "arw", "dng"}, "RAW 照片", "image"},
    {{"psd"}, "Photoshop 文档", "image"},
    {{"mp4", "m4v"}, "MP4 视频", "video"},
    {{"mov"}, "QuickTime 视频", "video"},
    {{"mkv"}, "MKV 视频", "video"},
    {{"avi"}, "AVI 视频", "video"},
    {{"mp3"}, "MP3 音频", "music"},
    {{"wav"}, "WAV 音频", "music"},
    {{"m4a"}, "M4A 音频", "music"},
    {{"flac"}, "FLAC 音频", "music"},
    {{"pdf"}, "PDF 文档", "pdf"},
    {{"doc", "docx"}, "Word 文档", "word"},
    {{"xls", "xlsx"}, "Excel 表格", "sheet"},
    {{"ppt", "pptx"}, "PowerPoint 演示", "doc"},
    {{"txt"}, "文本文档", "doc"},
    {{"zip"}, "ZIP 压缩包", "zip"},
    {{"rar"}, "RAR 压缩包", "zip"},
    {{"7z"}, "7z 压缩包", "zip"},
};

// The length is given because a view built from the plain literal would stop at the first NUL and
// be empty. It counts 4 NULs and 17 characters, 21 in all, and must change with the text.
constexpr std::string_view kHfsPrivateData("\0\0\0\0HFS+ Private Data", 21);
// The carriage return is part of the name and is counted in the 29.
constexpr std::string_view kHfsPrivateDirectory(".HFS+ Private Directory Data\r", 29);

}  // namespace

// Takes what follows the last dot: "a.TAR.GZ" gives "gz" and ".profile" gives "profile". "name."
// gives an empty text, while "name" gives none. Expects a bare name, as a dot in a folder part
// would count too.
std::optional<std::string> file_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return ascii_lower(name.substr(dot + 1));
}

// Expects the bare type such as "jpg", in any case, not a file name: "a.jpg" matches nothing and
// is Other.
FileCategory file_category(std::string_view type_name) {
    std::string t = ascii_lower(type_name);
    if (among(t, {"jpg", "jpeg", "png", "gif", "tif", "tiff", "bmp", "heic", "raf", "orf", "rw2",
                  "crw", "cr2", "nef", "arw", "dng", "psd"}))
        return FileCategory::Photos;
    if (among(t, {"mp4", "m4v", "mov", "mkv", "avi", "3gp"})) return FileCategory::Videos;
    if (among(t, {"mp3", "wav", "m4a", "aac", "ogg", "flac"})) return FileCategory::Music;
    if (among(t, {"pdf", "doc", "xls", "ppt", "docx", "xlsx", "pptx", "txt", "rtf"}))
        return FileCategory::Documents;
    if (among(t, {"zip", "rar", "7z", "gz", "tar"})) return FileCategory::Archives;
    return FileCategory::Other;
}

FileTypeInfo file_type_text(std::string_view name, bool is_folder) {
    if (is_folder) return {std::string(tr("文件夹")), "folder"};
    std::optional<std::string> ext = file_extension(name);
    // A name ending in a dot is treated like one without an extension, which keeps the generic
    // text below from starting with nothing.
    if (!ext || ext->empty()) return {std::string(tr("文件")), "doc"};
    for (const TypeRow& row : kTypeRows) {
        if (among(*ext, row.extensions)) return {std::string(tr(row.text)), row.icon};
    }
    // An extension outside the table is shown in upper case: "data.xyz" puts "XYZ" in the text.
    return {format_translated("{0} 文件", qvwin::unicode_upper(*ext)), "doc"};
}

bool decodable_image_type(std::string_view name) {
    return extension_among(name, {"jpg", "jpeg", "png", "gif", "bmp"});
}

bool shell_thumbnail_type(std::string_view name) {
    return extension_among(
        name, {"heic", "tiff", "tif", "webp", "mp4", "mov", "m4v", "avi", "wmv", "mkv", "3gp",
               "mts", "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx"});
}

// This list shares no extension with decodable_image_type or shell_thumbnail_type, nor do those
// two with each other, so a name passes at most one of the three.
bool text_preview_type(std::string_view name) {
    return extension_among(
        name, {"txt", "log", "csv", "xml", "ini", "cfg", "yml", "yaml", "json", "conf", "md"});
}

// Joins the signature names of the chosen groups with commas, in row order; no group chosen gives
// an empty text. The names are formats, not extensions: riff is listed for videos and music
// because AVI and WAV are both RIFF containers, and zip for documents because docx, xlsx and pptx
// are ZIP archives.
std::string deep_scan_signatures(bool photos, bool videos, bool music, bool documents,
                                 bool archives) {
    struct Row {
        bool chosen;
        Names names;
    };
    const Row rows[] = {
        {photos, {"jpg", "png", "gif", "tif", "raf", "orf", "rw2", "crw", "psd", "mov"}},
        {videos, {"mov", "mkv", "riff"}},
        {music, {"mp3", "flac", "riff"}},
        {documents, {"pdf", "doc", "zip"}},
        {archives, {"zip", "rar", "7z"}},
    };
    std::vector<std::string_view> list;
    for (const Row& row : rows) {
        if (!row.chosen) continue;
        for (std::string_view n : row.names) {
            // Groups overlap, so a name is kept only at its first place: photos and videos
            // together list mov once, after psd, followed by mkv and riff.
            if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
        }
    }
    std::string text;
    for (std::string_view n : list) {
        if (!text.empty()) text += ',';
        text += n;
    }
    return text;
}

bool is_hidden_system_name(std::string_view name) {
    // The prefix "._" marks the companion files macOS writes beside a file on foreign volumes.
    // Other names with a leading dot, such as ".profile", are not hidden by this test.
    if (name == "." || name == ".." || (name.size() >= 2 && name.starts_with("._"))) return true;
    return among(name, {"@eaDir", ".Trashes", ".journal", ".DS_Store", ".@__thumb", "Thumbs.db",
                        "lost+found", ".fseventsd", "desktop.ini", ".kestrelvane", "$RECYCLE.BIN",
                        ".Spotlight-V100", ".TemporaryItems", ".journal_info_block",
                        "System Volume Information", kHfsPrivateData, kHfsPrivateDirectory});
}

bool is_nas_system_name(std::string_view name, bool keep_recycle_bins) {
    // Must run before the list below, which contains all six of these names too. The flag has no
    // effect on is_hidden_system_name, which still reports "$RECYCLE.BIN".
    if (keep_recycle_bins && among(name, {"#recycle", "@Recycle", "@Recycle_bin", "@ugreen_recycle",
                                          ".Recycle.Bin", "$RECYCLE.BIN"}))
        return false;
    if (among(name, {"@eaDir",
                     "@database",
                     "@syno",
                     "@sharesnap",
                     "@tmp",
                     "@S2S",
                     "@appstore",
                     "@appconf",
                     "@apphome",
                     "@apptemp",
                     "@autoupdate",
                     "@clamav",
                     "@docker",
                     "@img_bkp_cache",
                     "@quarantine",
                     "@synologydrive",
                     "@SynoDrive",
                     "@SynoFinder-etc-volume",
                     "@SynoFinder-log",
                     "@userpreference",
                     "#recycle",
                     "#snapshot",
                     ".@__thumb",
                     ".@__qini",
                     "@Recently-Snapshot",
                     "@Recycle",
                     "@Recycle_bin",
                     ".@__desc",
                     ".streams",
                     ".@upload_cache",
                     ".@analytics",
                     ".@qmariadb",
                     ".@station",
                     ".@thumbnail",
                     "aquota.user",
                     "aquota.group",
                     ".ugreen_nas",
                     ".ugreen",
                     "@ugreen_recycle",
                     ".Recycle.Bin",
                     "$RECYCLE.BIN",
                     "System Volume Information",
                     ".DS_Store",
                     ".Spotlight-V100",
                     ".fseventsd",
                     ".Trashes",
                     ".TemporaryItems",
                     ".journal",
                     ".journal_info_block",
                     kHfsPrivateData,
                     kHfsPrivateDirectory}))
        return true;
    if (name.starts_with(".@")) return true;
    // Both prefixes are 5 characters long and match with case, so "@SynoX" passes here while names
    // in lower case, such as "@syno", count only when listed above.
    return name.size() >= 5 && (name.starts_with("@Syno") || name.starts_with("SYNO@"));
}

}  // namespace apps
