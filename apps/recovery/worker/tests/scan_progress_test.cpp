// The scan page's progress while a job runs: a recover job's progress line and the pages of a
// partition search's log, read a whole line at a time.
#include <gtest/gtest.h>

#include <string>

#include "apps/common/tests/language_guard.hpp"
#include "apps/recovery/worker/scan_progress.hpp"

namespace apps {
namespace {

// Checks the texts and numbers the scan page takes from a running job: the progress line of a
// recover job, the cut of a log at its last whole line, and the paging of a partition search's
// log. The fixture sets current_language to 0 before each test because the expected texts are
// Chinese. The paging cases follow both what a page shows and how many bytes it uses up, since a
// wrong count would skip or repeat log lines.
class ScanProgress : public ::testing::Test {
  protected:
    LanguageGuard guard;
    void SetUp() override { current_language = 0; }
};

TEST_F(ScanProgress, RecoverProgressLine) {
    struct Case {
        JobProgress progress;
        std::uint64_t source_bytes;
        double elapsed;
        std::string text;
        std::optional<float> fraction;
    };
    const std::uint64_t mib = 1048576;
    // The time left follows from the average speed so far: 256 of 1024 MiB in 100 seconds leaves
    // 768 MiB at 2.56 MiB a second, which is 300 seconds or 5 minutes. The fractions 0.25 and 0.5
    // are exact in a float, so comparing them with EXPECT_EQ works.
    const Case cases[] = {
        // Time left only once 10 seconds have run and while some is left to read.
        {{256 * mib, 1024 * mib, 0, 0}, 0, 9.9, "已读 256 MB / 1.00 GB（25%）", 0.25f},
        {{256 * mib, 1024 * mib, 0, 0}, 0, 100, "已读 256 MB / 1.00 GB（25%） · 剩余约 5 分钟", 0.25f},
        {{1024 * mib, 1024 * mib, 0, 0}, 0, 100, "已读 1.00 GB / 1.00 GB（100%）", std::nullopt},
        {{0, 1024 * mib, 0, 0}, 0, 100, "已读 0 字节 / 1.00 GB（0%）", 0.0f},
        // Without a total from the job the source size counts; without either, no progress.
        {{512 * mib, 0, 0, 0}, 1024 * mib, 1, "已读 512 MB / 1.00 GB（50%）", 0.5f},
        {{512 * mib, 0, 0, 0}, 0, 1, "", std::nullopt},
        // More read than the source holds: 100%, indeterminate.
        {{2048 * mib, 0, 0, 0}, 1024 * mib, 100, "已读 2.00 GB / 1.00 GB（100%）", std::nullopt},
    };
    for (const Case& c : cases) {
        ScanProgressTexts texts = recover_progress_texts(c.progress, c.source_bytes, c.elapsed);
        EXPECT_EQ(texts.progress, c.text);
        EXPECT_EQ(texts.fraction, c.fraction) << c.text;
    }
    // The third and fourth values are the files found and their bytes; the found text needs
    // neither the source size nor the elapsed time.
    EXPECT_EQ(recover_progress_texts({1, 2, 7, 3 * mib}, 0, 1).found, "已找到 7 个文件（3.00 MB）");
}

TEST_F(ScanProgress, OnlyWholeLinesOfARunningJob) {
    const std::string log = "[progress] read=10 total=100 files=1 bytes=5\n[progress] read=2";
    // The tail "read=2" may be the start of a longer number such as 20, so a running job's text
    // ends after its last newline. Once the job has ended nothing more can follow, and the tail is
    // kept.
    EXPECT_EQ(whole_log_lines(log, false), "[progress] read=10 total=100 files=1 bytes=5\n");
    EXPECT_EQ(whole_log_lines(log, true), log);
    EXPECT_EQ(whole_log_lines("[progress] read=2", false), "");
    // The reading comes from the last whole line, giving 10 and not the 2 of the unfinished one.
    EXPECT_EQ(read_job_log_lines(whole_log_lines(log, false))->read, 10u);
}

TEST_F(ScanProgress, SearchLogPages) {
    const std::string hit = "kind=signature&type=ntfs&position=1048576&start=1048576&bytes=4096";
    const std::string progress = "kind=progress&position=268435456&end=1073741824&hits=1";
    const std::string done = "kind=done&position=1073741824&end=1073741824&hits=1";
    struct Case {
        std::string name;
        qvproto::TextMap reply;
        bool ended;
        std::size_t hits;
        std::string progress;
        // Bytes of the log this page used up; an unfinished line is left out so that it can be
        // read again in full.
        std::uint64_t consumed;
    };
    const std::string page = hit + "\r\n" + progress + "\n" + "kind=signature&type=xfs&sta";
    // The first line ends in two bytes (CR and LF) and the second in one, hence the 2 and the 1;
    // the unfinished xfs line is not counted.
    const std::uint64_t whole = hit.size() + 2 + progress.size() + 1;
    // The first two cases share one page and differ in whether the job has ended: only then does
    // the cut-off xfs line count as a second hit and its bytes as consumed. In the last case the
    // 25 is the length of the text with its newline, as the reply carries no byte count.
    const Case cases[] = {
        {"a line still being written stays for the next page",
         {{"log_page", page}, {"log_page_bytes", std::to_string(page.size())}}, false, 1,
         "已检查 256 MB / 1.00 GB", whole},
        {"the last page of an ended job is read whole",
         {{"log_page", page}, {"log_page_bytes", std::to_string(page.size())}}, true, 2,
         "已检查 256 MB / 1.00 GB", page.size()},
        {"a missing or bad byte count counts the text",
         {{"log_page", hit + "\n" + done + "\n"}, {"log_page_bytes", "-3"}}, false, 1, "",
         hit.size() + done.size() + 2},
        {"a plus sign counts like the number",
         {{"log_page", hit + "\n"}, {"log_page_bytes", "+" + std::to_string(hit.size() + 1)}},
         false, 1, "", hit.size() + 1},
        {"an empty text with bytes is the trimmed front of the log",
         {{"log_page", ""}, {"log_page_bytes", "131072"}}, false, 0, "", 131072},
        {"a line longer than a page is passed over",
         {{"log_page", std::string(131072, 'x')}, {"log_page_bytes", "131072"}}, false, 0, "",
         131072},
        {"a progress line without an end shows nothing",
         {{"log_page", "kind=progress&position=5\n"}}, false, 0, "", 25},
    };
    for (const Case& c : cases) {
        // The last argument is the page size in bytes. A page filled by one line without a newline
        // has to be consumed anyway, or the next read would start at the same place and get the
        // same text.
        SearchLogPage read = read_search_log_page(c.reply, c.ended, 131072);
        EXPECT_EQ(read.hits.size(), c.hits) << c.name;
        EXPECT_EQ(read.progress, c.progress) << c.name;
        EXPECT_EQ(read.consumed, c.consumed) << c.name;
    }
}

}  // namespace
}  // namespace apps
