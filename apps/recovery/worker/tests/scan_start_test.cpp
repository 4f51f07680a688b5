// The pieces of a scan start that need no engine: refusal texts, whether the current rescue can
// be kept, the source's label and size, the job request and the scan page's texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/common/tests/language_guard.hpp"
#include "apps/common/desktop/language_choice.hpp"
#include "apps/recovery/worker/scan_start.hpp"

namespace apps {
namespace {

namespace fs = std::filesystem;

// Checks the decisions and texts around starting a scan, using plain values and a few real files
// in place of an engine. The fixture makes a temporary folder with "results" inside, which the
// path and size tests need, and removes it after each test. It also sets current_language to 0;
// tests that switch the language do so before the call under test, because the texts are built in
// the language set at that moment.
class ScanStart : public ::testing::Test {
  protected:
    LanguageGuard guard;
    // The process id keeps test processes running at the same time out of each other's folder,
    // which matters because TearDown deletes it whole.
    fs::path dir = fs::temp_directory_path() / ("scan-start-" + std::to_string(::getpid()));
    void SetUp() override {
        current_language = 0;
        fs::create_directories(dir / "results");
    }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(ScanStart, RefusalTexts) {
    const std::string error21 =
        "这块盘仍未就绪（Windows 错误 21）。若开启了硬件密码保护，请先用官方软件解锁；否则请换一个 USB 接口或数据线再试。";
    EXPECT_EQ(rescue_refusal_text("workspaceOnSource", "x", "Card"), "结果不能放在正在恢复的这块盘上，请选另一块盘。");
    EXPECT_EQ(rescue_refusal_text("notReady", "x", "Card"), error21);
    // A rescue refused for want of a slot, in the window's language whatever the engine wrote.
    current_language = 2;
    // Both sides are translated under language 2, so the engine's English message must have been
    // replaced by the text for this reason.
    EXPECT_EQ(rescue_refusal_text("rescueSlotsTaken", "This user already runs a rescue; the other is kept for others", "Card"),
              std::string(tr("这台电脑上正在进行的恢复已经占满了位置（每位用户同时只能进行一次恢复）。请先结束正在进行的恢复，再试一次。")));
    EXPECT_EQ(rescue_refusal_text("rescueSlotsTaken", "x", "Card").text().find("This user"), std::string::npos);
    current_language = 0;
    // The reason decides, never the words of the message.
    EXPECT_EQ(rescue_refusal_text("", "cannot open x (error 21)", "Card"), "cannot open x (error 21)");
    // The engine's own Chinese text reads in the window's language.
    current_language = 2;
    // The engine's Chinese sentence itself is the key given to tr. The check after this one is
    // needed too: if tr handed the sentence back untranslated, both sides here would still be
    // equal.
    EXPECT_EQ(rescue_refusal_text("unavailable", "后台服务正在停止，请稍后再试。", "Card"),
              std::string(tr("后台服务正在停止，请稍后再试。")));
    EXPECT_NE(rescue_refusal_text("unavailable", "后台服务正在停止，请稍后再试。", "Card"),
              "后台服务正在停止，请稍后再试。");
    // A disk that does not answer is named, in the window's language, without the guest's words.
    const std::string silent = rescue_refusal_text("diskNoAnswer", "/dev/nbd0 did not come up", "Card").text();
    EXPECT_NE(silent.find("Card"), std::string::npos) << silent;
    EXPECT_EQ(silent.find("/dev"), std::string::npos) << silent;
    EXPECT_EQ(silent.find("没有响应"), std::string::npos) << silent;
    current_language = 0;
}

TEST_F(ScanStart, KeepsTheRescueOnlyForTheSameSourceAndFolder) {
    fs::create_directories(dir / "other");
    // The link and the detour through "other/.." lead to the same folder under other spellings, so
    // comparing the paths as text would wrongly turn the rescue down.
    fs::create_symlink(dir / "results", dir / "link");
    qvproto::RescueRecord rescue;
    rescue.sources = {"\\\\.\\PhysicalDrive1"};
    rescue.host_share_path = (dir / "results").string();
    EXPECT_TRUE(same_rescue(rescue, "\\\\.\\PhysicalDrive1", dir / "results"));
    EXPECT_TRUE(same_rescue(rescue, "\\\\.\\PhysicalDrive1", dir / "link"));
    EXPECT_TRUE(same_rescue(rescue, "\\\\.\\PhysicalDrive1", dir / "other" / ".." / "results" / ""));
    // The source, unlike the folder, has to match letter for letter, including case.
    EXPECT_FALSE(same_rescue(rescue, "\\\\.\\physicaldrive1", dir / "results"));
    EXPECT_FALSE(same_rescue(rescue, "\\\\.\\PhysicalDrive1", dir / "other"));
    EXPECT_FALSE(same_rescue(std::nullopt, "\\\\.\\PhysicalDrive1", dir / "results"));
    // A rescue over two disks is not the same as one over the first disk alone, even though that
    // source is still in its list.
    rescue.sources.push_back("\\\\.\\PhysicalDrive2");
    EXPECT_FALSE(same_rescue(rescue, "\\\\.\\PhysicalDrive1", dir / "results"));
}

TEST_F(ScanStart, SourceLabelAndSize) {
    // The unnamed stream closes at the end of this statement, so all 4096 bytes are in the file
    // before its size is asked for.
    std::ofstream(dir / "card.img") << std::string(4096, 'x');
    qvproto::DiskRecord disk;
    disk.size_bytes = 512;
    EXPECT_EQ(source_label(std::string("Foo Bar"), "\\\\.\\PhysicalDrive1"), "Foo Bar");
    EXPECT_EQ(source_label(std::nullopt, (dir / "card.img").string()), "card.img");
    EXPECT_EQ(source_label(std::nullopt, ""), "磁盘镜像");
    // A disk record's own size is used when there is one, and the path "x" plays no part. Without
    // a record the file's size counts, and a missing file gives 0 rather than an error.
    EXPECT_EQ(source_size(&disk, "x"), 512u);
    EXPECT_EQ(source_size(nullptr, (dir / "card.img").string()), 4096u);
    EXPECT_EQ(source_size(nullptr, (dir / "missing.img").string()), 0u);
}

TEST_F(ScanStart, JobRequests) {
    EXPECT_EQ(scan_mode_of(0), "undelete");
    EXPECT_EQ(scan_mode_of(1), "carve");
    EXPECT_EQ(scan_mode_of(2), "partitions");
    // A number beyond the known choices falls back to the partition search.
    EXPECT_EQ(scan_mode_of(7), "partitions");
    const GuestFields search = {{"kind", "signature_scan"}, {"device", "/dev/nbd0"}, {"start", "0"},
                                {"length", "16777216"}};
    // A partition search sends the size as its length and drops the image path. The carve request
    // below does the reverse: it sends image and types, and the size of 1 appears nowhere.
    EXPECT_EQ(scan_job_fields("partitions", "/dev/nbd0", "ignored", "", 16777216), search);
    const GuestFields carve = {{"kind", "recover"}, {"mode", "carve"}, {"device", "/dev/nbd0"},
                               {"image", "/run/kestrelvane/host-share/Kestrelvane Recovery/a.img"},
                               {"types", "jpg,png"}};
    EXPECT_EQ(scan_job_fields("carve", "/dev/nbd0", "/run/kestrelvane/host-share/Kestrelvane Recovery/a.img",
                              "jpg,png", 1),
              carve);
}

TEST_F(ScanStart, ScanPageTexts) {
    const std::uint64_t gib = 1073741824;
    EXPECT_EQ(scan_status_text("undelete", "D"), "正在找回 D 上误删的文件…");
    EXPECT_EQ(scan_status_text("carve", "D"), "正在深度扫描 D…");
    EXPECT_EQ(scan_status_text("partitions", "D"), "正在查找 D 上丢失的分区…");
    // Places 0 and 3 stand for photos and documents, as the expected texts show.
    const std::array<bool, 5> photos_docs = {true, false, false, true, false};
    // With 2 GiB free for a 1 GiB source there is room enough, so no note about space follows.
    EXPECT_EQ(scan_detail_text("carve", photos_docs, "D", "E:\\R", 2 * gib, gib),
              "要找：照片、文档 · 只读读取 D，结果写到 E:\\R");
    // Each language joins the types with its own separator.
    for (const auto& [code, joined] : {std::pair<const char*, const char*>{"en", "Photos, Documents"},
                                       {"fr", "Photos, Documents"}, {"ja", "写真、ドキュメント"}}) {
        current_language = static_cast<unsigned>(language_index_for_code(code).value());
        const std::string detail = scan_detail_text("carve", photos_docs, "D", "E:\\R", 2 * gib, gib);
        // Looking for just the joined names leaves the rest of each translation free to change.
        EXPECT_NE(detail.find(joined), std::string::npos) << code << ": " << detail;
    }
    current_language = 0;
    const std::string note =
        "。注意：结果所在的磁盘只剩 512 MB，比这块盘（1.00 GB）小，找到的文件多时可能放不下；快满时扫描会停下，"
        "已经找到的文件保留。下次可以在磁盘卡片的“结果放在 · 选择…”换一个空间更大的文件夹。";
    // Half a GiB free is less than the 1 GiB source, so the note appears with both sizes. An
    // undelete scan names no file types, so the text starts at the read-only part.
    EXPECT_EQ(scan_detail_text("undelete", {}, "D", "E:\\R", gib / 2, gib), "只读读取 D，结果写到 E:\\R" + note);
    // No note for a partition search, for 0 free bytes or without a results folder.
    for (auto [mode, free] : {std::pair<const char*, std::optional<std::uint64_t>>{"partitions", gib / 2},
                              {"undelete", 0}, {"undelete", std::nullopt}})
        EXPECT_EQ(scan_detail_text(mode, {}, "D", "E:\\R", free, gib), "只读读取 D，结果写到 E:\\R") << mode;
}

}  // namespace
}  // namespace apps
