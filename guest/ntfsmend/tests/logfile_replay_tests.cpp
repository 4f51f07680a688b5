// $LogFile replay on volumes whose journal the test writes from the log layout: restart pages with an
// active client and one record page. Only in-place updates of targets older than their log record are
// applied; damaged logs are reported, never applied, and left uncleared; a check writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/log_operations.hpp"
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
  uint16_t target_attribute = 0;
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
  put_u16(&d[60], r.target_attribute);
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
  uint32_t log_page_size = page_size;  // as the restart pages state it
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
  put_u32(&restart[20], j.log_page_size);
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

// Records laid out one after the other in the record page, each naming the one before it.
Journal chained(std::vector<LogRecord> records) {
  uint64_t at = record_page + data_offset, previous = 0;
  for (LogRecord& r : records) {
    r.this_lsn = lsn_of(at);
    r.previous = previous;
    previous = r.this_lsn;
    at += 48 + client_data(r).size();
  }
  return Journal{std::move(records), 0, false};
}

// A journal that asks for huge memory ends the replay with a clear error, also where allocations of
// that size fail.
TEST(HostileJournal, EndsWithAClearErrorUnderAMemoryLimit) {
  if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
#if defined(__SANITIZE_ADDRESS__)
  const std::string limit = "ASAN_OPTIONS=max_allocation_size_mb=256:allocator_may_return_null=0";
#else
  const std::string limit = "ulimit -v 600000;";
#endif
  // The open attribute 0 is $Bitmap's $DATA (record 6); layout 1 of the entry.
  std::vector<uint8_t> open(32, 0);
  put_u32(&open[8], attr_data);
  put_u64(&open[16], 6);
  std::vector<uint8_t> huge_range(8, 0);
  put_u32(&huge_range[4], 0xFFFFFFFF);  // 2^32 - 1 bits from bit 0
  struct Hostile {
    const char* name;
    Journal journal;
    const char* says;
  };
  Journal big_page = committed_update();
  big_page.log_page_size = 1u << 30;
  const Hostile hostile[] = {
      {"1 GiB log page", big_page, "[WARN] Unsupported $LogFile log page size"},
      {"2^32-bit range",
       chained({LogRecord{0, 0, 1, 0x1C, 0, open, {}}, LogRecord{0, 0, 1, 0x15, 0, huge_range, {}},
                LogRecord{0, 0, 1, 0x1A, 0, {}, {}}}),
       "(1 operations failed)"},
  };
  for (const Hostile& c : hostile) {
    TestVolume v;
    write_journal(v, c.journal);
    const std::string undo = v.file("repair.undo");
    ToolResult r = run_tool("-y --undo-file " + undo + " " + v.path(), limit);
    EXPECT_EQ(r.exit_code, 8) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << "\n" << r.output;
    EXPECT_EQ(r.output.find("✓ Volume is marked as clean"), std::string::npos) << c.name;
  }
}

// A table dump's 24-byte header is read only when the redo data holds it.
TEST(LogAnalysis, DumpWithoutRedoDataReadsNothingPastTheRecord) {
  uint8_t header[48] = {};
  put_u32(header + 32, 2);
  for (uint16_t code : {0x1D, 0x1E, 0x1F, 0x20}) {
    std::vector<uint8_t> data(80, 0);  // the redo data would start exactly at its end
    put_u32(&data[32], 2);
    put_u16(&data[48], code);
    put_u16(&data[52], 80);
    ntfsmend::LogTables tables;
    ntfsmend::load_open_attribute_table(header, data.data(), static_cast<uint32_t>(data.size()), tables, 1, 8, 512,
                                        false);
    EXPECT_TRUE(tables.open_attributes.empty() && tables.states.empty() && !tables.dirty_pages_seen) << code;
  }
}

}  // namespace
}  // namespace ntfsmend_test
