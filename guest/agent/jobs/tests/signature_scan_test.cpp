// The signature scan job on a disk whose partition table was wiped.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "agent_harness.hpp"
#include "job_fixtures.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

// The whole log read through pages of page_bytes; every full page must end at a line end.
std::vector<Record> paged_records(GuestClient& c, int page_bytes, bool& pages_whole) {
    std::string text;
    long long offset = 0;
    pages_whole = true;
    // Each round asks for the page that starts where the last one ended, and a page of 0 bytes
    // marks the end of the log.
    for (;;) {
        auto page = c.call(kJobStatus, {{"log_offset", std::to_string(offset)},
                                        {"log_limit", std::to_string(page_bytes)}})
                        .form();
        long long bytes = std::stoll(page["log_page_bytes"]);
        if (bytes == 0) break;
        // Only a page that stops short of log_size has to end with a newline; the last page of the
        // log may end without one.
        if (page["log_page"].back() != '\n' && offset + bytes < std::stoll(page["log_size"])) pages_whole = false;
        text += page["log_page"];
        offset += bytes;
    }
    std::vector<Record> records;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        // A last line without a newline runs to the end of the text; from then becomes size + 1
        // and the loop ends.
        if (end == std::string::npos) end = text.size();
        records.push_back(decode_form(text.substr(from, end - from)));
        from = end + 1;
    }
    return records;
}

TEST(SignatureScan, FindsThePartitionsOfAWipedTable) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("sigscan");
    // ext4 with 1 KiB blocks has backup superblocks in groups 1 and 3; FAT32 and exFAT keep backup boot sectors.
    ASSERT_EQ(run_shell("(cd '" + dir + "' && truncate -s 24M ext.img && mkfs.ext4 -q -F -b 1024 -L data ext.img &&"
                        " truncate -s 40M fat.img && mkfs.fat -F 32 -s 1 -n PHOTOS fat.img &&"
                        " truncate -s 8M ntfs.img && mkntfs -F -Q -q ntfs.img &&"
                        " truncate -s 8M exfat.img && mkfs.exfat exfat.img) >/dev/null 2>&1"),
              0);
    // The table counts in sectors of 512 bytes: start 2048 is 1 MiB, 51200 is 25 MiB, 133120 is 65
    // MiB and 149504 is 73 MiB. These must agree with the MiB offsets the images are copied to,
    // and the expected finds below use them again.
    std::string disk = dir + "/disk.img";
    ASSERT_TRUE(build_disk(disk, 96,
                           "label: dos\nstart=2048, size=49152\nstart=51200, size=81920\n"
                           "start=133120, size=16384\nstart=149504, size=16384\n",
                           {{1, dir + "/ext.img"}, {25, dir + "/fat.img"}, {65, dir + "/ntfs.img"},
                            {73, dir + "/exfat.img"}}));
    // A DOS partition table lives in sector 0, so one zeroed sector removes it and leaves the file
    // systems whole. Without notrunc dd would cut the image to 512 bytes.
    ASSERT_EQ(run_shell("dd if=/dev/zero of='" + disk + "' bs=512 count=1 conv=notrunc status=none"), 0);
    LoopDevice loop(disk, true);
    if (loop.device.empty()) GTEST_SKIP() << "no loop device available";
    JobAgent jobs({.devices = {loop.device}, .with_share = false});
    GuestClient& c = jobs.client();

    // A length of 0 scans to the end of the device, which the done record confirms with its end of
    // 96 MiB.
    Reply started = c.call(kStartJob, {{"kind", "signature_scan"}, {"device", loop.device}, {"length", "0"}});
    ASSERT_EQ(started.status, 0u) << started.message();
    EXPECT_EQ(started.form()["last_output"], "signature scan started on " + loop.device);
    auto done = jobs.wait();
    ASSERT_EQ(done["state"], "finished") << done["log_tail"];
    bool pages_whole = false;
    auto records = paged_records(c, 700, pages_whole);
    EXPECT_TRUE(pages_whole);

    // The set makes the order of the finds irrelevant but also merges equal ones, so ext lines are
    // counted apart to catch a repeated report.
    std::set<std::tuple<std::string, long long, std::string>> finds;
    int ext_lines = 0;
    for (auto& r : records) {
        ASSERT_TRUE(r["kind"] == "signature" || r["kind"] == "progress" || r["kind"] == "done") << r["kind"];
        if (r["kind"] != "signature") continue;
        ext_lines += r["type"] == "ext" ? 1 : 0;
        finds.insert({r["type"], std::stoll(r["start"]), r["bytes"]});
    }
    // The NTFS boot sector leaves its backup out of the size, hence 8 MiB - 512. The backup fills
    // the partition's last sector, at 73 MiB - 512, and being a copy it states the same size.
    std::set<std::tuple<std::string, long long, std::string>> expected = {
        {"ext", 1 * kMiB, std::to_string(24 * kMiB)},
        {"fat", 25 * kMiB, std::to_string(40 * kMiB)},
        {"ntfs", 65 * kMiB, std::to_string(8 * kMiB - 512)},
        {"ntfs", 73 * kMiB - 512, std::to_string(8 * kMiB - 512)},  // NTFS backup boot sectors are reported
        {"exfat", 73 * kMiB, std::to_string(8 * kMiB)},
    };
    EXPECT_EQ(finds, expected);
    EXPECT_EQ(ext_lines, 1);  // no backup superblocks
    auto last = records.back();
    EXPECT_EQ(last["kind"], "done");
    // Position equal to end means the scan went through the whole disk and did not stop early.
    EXPECT_EQ(last["position"], std::to_string(96 * kMiB));
    EXPECT_EQ(last["end"], std::to_string(96 * kMiB));
    EXPECT_EQ(last["read_errors"], "0");
    EXPECT_EQ(last["truncated"], "0");
    for (auto& r : records) {
        if (r["type"] == "fat") {
            EXPECT_EQ(r["variant"], "fat32");
            // FAT stores a label in 11 bytes padded with blanks, and the record keeps them: 6
            // letters and 5 blanks.
            EXPECT_EQ(r["label"], "PHOTOS     ");
        }
        if (r["type"] == "ext") {
            EXPECT_EQ(r["label"], "data");
        }
    }

    // A hit limit stops the scan early; a start offset is rounded down to 512.
    ASSERT_EQ(c.call(kStartJob, {{"kind", "signature_scan"}, {"device", loop.device}, {"max_hits", "1"},
                                 {"start", std::to_string(25 * kMiB + 1000)}})
                  .status,
              0u);
    jobs.wait();
    auto limited = paged_records(c, 65536, pages_whole);
    // One hit and the done record are the least a limited scan can log, and front() and back()
    // below rely on them.
    ASSERT_GE(limited.size(), 2u);
    // Without the main boot sector before it, the FAT32 backup boot sector is reported.
    EXPECT_EQ(limited.front()["type"], "fat");
    // The start of 25 MiB + 1000 is rounded down to 25 MiB + 512, one sector past the main boot
    // sector. The first hit is then the backup in sector 6, at 25 MiB + 3072.
    EXPECT_EQ(limited.front()["position"], std::to_string(25 * kMiB + 6 * 512));
    EXPECT_EQ(limited.back()["kind"], "done");
    EXPECT_EQ(limited.back()["truncated"], "1");
    // The end is still that of the range asked for, not the place where the hit limit stopped the
    // scan; truncated tells the two cases apart.
    EXPECT_EQ(limited.back()["end"], std::to_string(96 * kMiB));
    run_shell("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace vellumd::testing
