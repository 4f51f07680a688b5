// $LogFile replay on volumes whose journal the test writes from the log layout: restart pages with an
// active client and one record page. Only in-place updates of targets older than their log record are
// applied; damaged logs are reported, never applied, and left uncleared; a check writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "ntfs_test_image.hpp"

namespace ntfsmend_test {
namespace {

using namespace ntfsmend;

constexpr uint32_t page_size = 4096;
constexpr uint32_t data_offset = 88;
constexpr uint64_t record_page = 2 * page_size;
constexpr uint64_t patch_at = 512;  // inside $Volume (record 3), past its bytes in use

uint64_t lsn_of(uint64_t log_offset) { return (uint64_t{1} << 20) | (log_offset >> 3); }

struct LogRecord {
  uint64_t this_lsn = 0, previous = 0;
  uint32_t transaction = 1;
  uint16_t redo_op = 0x07, undo_op = 0x07;
  std::vector<uint8_t> redo, undo;
  uint32_t length_override = 0;  // a client data length other than the real one
};

// Client data: a copy of the header, the operation header and the redo and undo bytes.
std::vector<uint8_t> client_data(const LogRecord& r) {
  std::vector<uint8_t> d(80 + r.redo.size() + r.undo.size(), 0);
  put_u32(&d[32], 1);
  put_u16(&d[48], r.redo_op);
  put_u16(&d[50], r.undo_op);
  put_u16(&d[52], 80);
  put_u16(&d[54], static_cast<uint16_t>(r.redo.size()));
  put_u16(&d[56], static_cast<uint16_t>(80 + r.redo.size()));
  put_u16(&d[58], static_cast<uint16_t>(r.undo.size()));
  put_u16(&d[64], patch_at);
  put_u16(&d[68], 6);  // 3 KiB into the $MFT: record 3
  std::copy(r.redo.begin(), r.redo.end(), d.begin() + 80);
  std::copy(r.undo.begin(), r.undo.end(), d.begin() + 80 + static_cast<long>(r.redo.size()));
  return d;
}

struct Journal {
  std::vector<LogRecord> records;
  uint64_t current_lsn = 0;  // 0: the last record's
  bool tear_page = false;
};

void write_journal(TestVolume& v, const Journal& j) {
  std::vector<uint8_t> page(page_size, 0);
  std::memcpy(page.data(), "RCRD", 4);
  put_u16(&page[4], 64);
  put_u16(&page[6], page_size / 512 + 1);
  put_u32(&page[60], static_cast<uint32_t>(record_page));
  uint32_t at = data_offset;
  uint64_t last = 0;
  for (const LogRecord& r : j.records) {
    auto data = client_data(r);
    uint8_t* h = &page[at];
    put_u64(h, r.this_lsn);
    put_u64(h + 8, r.previous);
    put_u32(h + 24, r.length_override ? r.length_override : static_cast<uint32_t>(data.size()));
    put_u32(h + 32, 1);
    put_u32(h + 36, r.transaction);
    std::memcpy(h + 48, data.data(), data.size());
    at += static_cast<uint32_t>(48 + data.size());
    last = r.this_lsn;
  }
  put_u16(&page[24], static_cast<uint16_t>(at));
  ASSERT_EQ(pre_write_fixup(page.data(), page_size), 0);
  if (j.tear_page) page[1023] ^= 0x5A;  // a sector of the page from another write
  v.patch(v.data_offset_of(2, record_page), page);

  std::vector<uint8_t> restart(page_size, 0);
  std::memcpy(restart.data(), "RSTR", 4);
  put_u32(&restart[16], page_size);
  put_u32(&restart[20], page_size);
  put_u16(&restart[24], 48);
  put_u16(&restart[28], 1);
  uint8_t* area = &restart[48];
  put_u64(area, j.current_lsn ? j.current_lsn : last);
  put_u16(area + 8, 1);
  put_u16(area + 12, 0);  // client 0 is active: the volume was not shut down cleanly
  put_u32(area + 16, 44);
  put_u16(area + 20, 64);
  put_u16(area + 22, 64);
  put_u16(area + 38, data_offset);
  v.patch(v.data_offset_of(2, 0), restart);
  v.patch(v.data_offset_of(2, page_size), restart);
}

std::vector<uint8_t> volume_record(TestVolume& v) {
  auto all = v.bytes();
  std::vector<uint8_t> r(all.begin() + static_cast<long>(v.mft_offset() + 3 * v.record_size()),
                         all.begin() + static_cast<long>(v.mft_offset() + 4 * v.record_size()));
  EXPECT_EQ(post_read_fixup(r.data(), v.record_size(), false), 0);
  return r;
}

const std::vector<uint8_t> replayed = {'R', 'E', 'P', 'L', 'A', 'Y', 'E', 'D'};
const std::vector<uint8_t> zeros(8, 0);

// An update of $Volume's record and the commit of its transaction.
Journal committed_update(uint16_t redo_op = 0x07) {
  const uint64_t first = lsn_of(record_page + data_offset);
  const uint64_t second = lsn_of(record_page + data_offset + 48 + 96);
  return Journal{{LogRecord{first, 0, 1, redo_op, 0x07, replayed, zeros},
                  LogRecord{second, first, 1, 0x1A, 0, {}, {}}},
                 0, false};
}

struct Case {
  const char* name;
  std::function<void(TestVolume&)> prepare;
  bool applied;   // the redo bytes reach the record
  bool replays;   // the replay completes: the log is cleared and the repair ends clean
  const char* says;
};

const Case cases[] = {
    {"older_target_is_updated", [](TestVolume& v) { write_journal(v, committed_update()); }, true, true,
     "1 logged operations redone, 0 already on disk, 0 reported"},
    {"newer_target_is_left",
     [](TestVolume& v) {
       v.edit_mft_record(3, [](uint8_t* r, uint32_t) { put_u64(r + 8, ~uint64_t{0} >> 1); });
       v.edit_mirror_record(3, [](uint8_t* r, uint32_t) { put_u64(r + 8, ~uint64_t{0} >> 1); });
       write_journal(v, committed_update());
     },
     false, true, "0 logged operations redone, 1 already on disk"},
    {"restructuring_operation_is_reported", [](TestVolume& v) { write_journal(v, committed_update(0x02)); }, false,
     true, "0 logged operations redone, 0 already on disk, 1 reported and not applied"},
    {"lsn_past_the_restart_area",
     [](TestVolume& v) {
       Journal j = committed_update();
       j.current_lsn = j.records[0].this_lsn - 1;
       write_journal(v, j);
     },
     false, false, "records with bad LSNs"},
    {"over_long_record",
     [](TestVolume& v) {
       Journal j = committed_update();
       j.records[0].length_override = 2 * page_size;
       write_journal(v, j);
     },
     false, false, "over-long"},
    {"torn_page",
     [](TestVolume& v) {
       Journal j = committed_update();
       j.tear_page = true;
       write_journal(v, j);
     },
     false, false, "1 torn pages"},
};

class LogReplay : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
  }
};

TEST_P(LogReplay, AppliesOnlyWhatItMayAndClearsOnlyAGoodLog) {
  const Case& c = GetParam();
  TestVolume v;
  std::string error;
  const std::string files = v.live_files(&error);
  ASSERT_EQ(error, "");
  c.prepare(v);
  const auto damaged = v.bytes();
  const auto before = volume_record(v);

  ToolResult check = run_tool("-n --replay-log " + v.path());
  EXPECT_EQ(check.exit_code, c.replays ? 1 : 8) << check.output;
  EXPECT_TRUE(v.bytes() == damaged) << "a check must not write";

  const std::string undo = v.file("repair.undo");
  ToolResult repair = run_tool("-y --undo-file " + undo + " " + v.path());
  EXPECT_EQ(repair.exit_code, c.replays ? 0 : 8) << repair.output;
  EXPECT_NE(repair.output.find(c.says), std::string::npos) << repair.output;
  auto after = volume_record(v);
  EXPECT_EQ(std::memcmp(&after[patch_at], replayed.data(), 8) == 0, c.applied) << repair.output;
  if (!c.applied) {
    EXPECT_TRUE(std::memcmp(&after[patch_at], &before[patch_at], 8) == 0);
  }
  const bool cleared = ntfsmend::get_u32(&v.bytes()[v.data_offset_of(2, 0)]) == 0xFFFFFFFF;
  EXPECT_EQ(cleared, c.replays) << repair.output;
  if (c.replays) {
    ToolResult ntfsfix = run_shell("ntfsfix -n " + v.path());
    EXPECT_EQ(ntfsfix.exit_code, 0) << ntfsfix.output;
    EXPECT_EQ(v.live_files(&error), files);
    EXPECT_EQ(error, "");
  } else {
    EXPECT_EQ(repair.output.find("✓ Volume is marked as clean"), std::string::npos) << repair.output;
  }

  ToolResult rollback = run_tool("--undo " + undo + " " + v.path());
  EXPECT_EQ(rollback.exit_code, 0) << rollback.output;
  EXPECT_TRUE(v.bytes() == damaged) << "rollback is not byte-exact";
}

INSTANTIATE_TEST_SUITE_P(Journals, LogReplay, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ntfsmend_test
