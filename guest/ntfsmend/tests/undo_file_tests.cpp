// Rollback safety: damaged, cut or foreign undo files and changed volumes are refused before any write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/undo_journal.hpp"
#include "ntfs_test_image.hpp"

namespace ntfsmend_test {
namespace {

// A repaired volume (backup boot sector rewritten, dirty flag set and cleared) and its undo file.
class RepairedVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!volume_tools_present()) GTEST_SKIP() << "mkntfs is not installed";
    v_.patch(v_.backup_boot_offset(), std::vector<uint8_t>(512, 0));
    damaged_ = v_.bytes();
    undo_ = v_.file("repair.undo");
    ToolResult r = run_tool("-y --undo-file " + undo_ + " " + v_.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    repaired_ = v_.bytes();
    journal_ = read_file(undo_);
    ASSERT_GT(journal_.size(), 32u + 24u);
  }
  ToolResult rollback(const std::string& extra = "") { return run_tool("--undo " + undo_ + " " + extra + v_.path()); }

  TestVolume v_;
  std::string undo_;
  std::vector<uint8_t> damaged_, repaired_, journal_;
};

TEST_F(RepairedVolume, DamagedJournalsAreRefusedWithoutWriting) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"saved bytes changed", [](std::vector<uint8_t>& j) { j[32 + 24] ^= 0xFF; }, "fails its checksum"},
      {"record header changed", [](std::vector<uint8_t>& j) { j[32] = 'X'; }, "undo file damaged at offset 32"},
      {"wrong magic", [](std::vector<uint8_t>& j) { j[0] = 'X'; }, "Error: not a ntfsmend undo file"},
      {"wrong version", [](std::vector<uint8_t>& j) { j[8] = 3; }, "Error: not a ntfsmend undo file"},
      {"cut inside the header", [](std::vector<uint8_t>& j) { j.erase(j.begin() + 20, j.end()); }, "Error: not a ntfsmend undo file"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> journal = journal_;
    c.damage(journal);
    write_file(undo_, journal);
    ToolResult r = rollback();
    EXPECT_EQ(r.exit_code, 8) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << "\n" << r.output;
    EXPECT_TRUE(v_.bytes() == repaired_) << c.name << ": the volume was written";
  }
}

TEST_F(RepairedVolume, RecordOutsideTheDeviceIsRefusedEvenWithForce) {
  // A well-formed record whose range lies past the end of the device, appended as the newest.
  std::vector<uint8_t> saved(512, 0xAB);
  ntfsmend::UndoRecord rec{ntfsmend::undo_record_magic, 512, repaired_.size() - 256, ntfsmend::crc32(saved.data(), 512),
                           0};
  std::vector<uint8_t> journal = journal_;
  const auto* raw = reinterpret_cast<const uint8_t*>(&rec);
  journal.insert(journal.end(), raw, raw + sizeof rec);
  journal.insert(journal.end(), saved.begin(), saved.end());
  write_file(undo_, journal);
  for (const char* extra : {"", "--force "}) {
    ToolResult r = rollback(extra);
    EXPECT_EQ(r.exit_code, 8) << r.output;
    EXPECT_NE(r.output.find("lies outside the device"), std::string::npos) << r.output;
    EXPECT_TRUE(v_.bytes() == repaired_);
  }
}

TEST_F(RepairedVolume, ChangedVolumeIsRefusedUnlessForced) {
  // Something wrote over the backup boot sector that the repair had rewritten.
  v_.patch(v_.backup_boot_offset() + 100, {1, 2, 3, 4});
  const auto changed = v_.bytes();
  ToolResult refused = rollback();
  EXPECT_EQ(refused.exit_code, 2) << refused.output;
  EXPECT_NE(refused.output.find("Changed since the repair: 512 bytes at " + std::to_string(v_.backup_boot_offset())),
            std::string::npos)
      << refused.output;
  EXPECT_TRUE(v_.bytes() == changed);

  ToolResult forced = rollback("--force ");
  EXPECT_EQ(forced.exit_code, 0) << forced.output;
  EXPECT_TRUE(v_.bytes() == damaged_);
}

TEST_F(RepairedVolume, TornTailIsCutWhenAppendingAndBothRepairsRollBack) {
  std::vector<uint8_t> journal = journal_;
  journal.insert(journal.end(), {'U', 'R', 'E', 'C', 0, 0, 1});  // a crash inside a record header
  write_file(undo_, journal);
  // A second repair run on the same volume appends to the same journal.
  v_.patch(v_.backup_boot_offset(), std::vector<uint8_t>(512, 0));
  ToolResult again = run_tool("-y --undo-file " + undo_ + " " + v_.path());
  EXPECT_EQ(again.exit_code, 0) << again.output;
  EXPECT_NE(again.output.find("Appending to undo file"), std::string::npos) << again.output;
  // The tampering between the runs was not journalled: only --force rolls back over it.
  ToolResult r = rollback("--force ");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(v_.bytes() == damaged_);
}

// A crash while a record was being saved leaves it torn and its write undone: the rollback takes the
// whole records, without --force and with the changed-volume test still on.
TEST_F(RepairedVolume, TornTailRollsBackWithoutForce) {
  long records = 0;
  for (size_t at = 32; at + 24 <= journal_.size(); ++records) at += 24 + ntfsmend::get_u32(&journal_[at + 4]);
  ASSERT_GE(records, 2);
  for (long crash = 1; crash <= records; ++crash) {
    write_file(v_.path(), damaged_);
    std::remove(undo_.c_str());
    ToolResult broken = run_tool("-y --undo-file " + undo_ + " " + v_.path(),
                                 "NTFSMEND_TEST_CRASH_WRITE=" + std::to_string(crash), true);
    ASSERT_NE(broken.exit_code, 0) << broken.output;
    // The record of the write that never happened is cut short, as a crash inside its save leaves it.
    auto journal = read_file(undo_);
    journal.erase(journal.end() - 3, journal.end());
    write_file(undo_, journal);
    ToolResult r = rollback();
    EXPECT_EQ(r.exit_code, 0) << "crash at write " << crash << "\n" << r.output;
    EXPECT_TRUE(v_.bytes() == damaged_) << "crash at write " << crash;
  }
  // The changed-volume test still holds for a torn journal.
  write_file(v_.path(), repaired_);
  v_.patch(v_.backup_boot_offset() + 100, {1, 2, 3, 4});
  write_file(undo_, journal_);
  auto journal = read_file(undo_);
  journal.insert(journal.end(), {'U', 'R', 'E', 'C', 1, 0});
  write_file(undo_, journal);
  EXPECT_EQ(rollback().exit_code, 2);
}

TEST_F(RepairedVolume, JournalOfAnotherVolumeIsRefused) {
  // Another serial number in the volume's boot sector (and its backup).
  std::vector<uint8_t> serial = {9, 9, 9, 9, 9, 9, 9, 9};
  v_.patch(0x48, serial);
  ToolResult r = rollback();
  EXPECT_EQ(r.exit_code, 8) << r.output;
  EXPECT_NE(r.output.find("was written for another volume"), std::string::npos) << r.output;
  ToolResult append = run_tool("-y --undo-file " + undo_ + " " + v_.path());
  EXPECT_EQ(append.exit_code, 8) << append.output;
  EXPECT_NE(append.output.find("Error: no undo file, so nothing was changed"), std::string::npos) << append.output;
}

// In-process: the writer's pieces and its behaviour at the end of the device.
class UndoWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ntfsmend-undo-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    device_ = open((dir_ + "/device").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(device_, 0);
    ASSERT_EQ(ftruncate(device_, 4 << 20), 0);
  }
  void TearDown() override {
    ntfsmend::close_undo_file();
    ntfsmend::set_device_write_limit(-1);
    if (device_ >= 0) close(device_);
    run_shell("rm -rf " + dir_);
  }
  std::string dir_;
  int device_ = -1;
};

TEST_F(UndoWriter, ThreeMebibytesMakeThreeRecordsAndRollBack) {
  const std::string journal = dir_ + "/j.undo";
  ASSERT_EQ(ntfsmend::open_undo_for_append(journal.c_str(), device_, 0), 0);
  std::vector<uint8_t> data(3 << 20, 0x5A);
  EXPECT_EQ(ntfsmend::undo_write(device_, data.data(), data.size(), 4096), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(ntfsmend::close_undo_file(), 0);

  int fd = open(journal.c_str(), O_RDONLY);
  std::vector<off_t> offsets;
  EXPECT_EQ(ntfsmend::read_undo_file(fd, nullptr, &offsets, nullptr), 3);
  close(fd);
  auto bytes = read_file(journal);
  for (off_t at : offsets) EXPECT_EQ(ntfsmend::get_u32(&bytes[static_cast<size_t>(at) + 4]), 1u << 20);

  EXPECT_EQ(ntfsmend::apply_undo(device_, journal.c_str(), 0), 0);
  EXPECT_TRUE(read_file(dir_ + "/device") == std::vector<uint8_t>(4 << 20, 0));
}

TEST_F(UndoWriter, WritesPastTheDeviceAreRefused) {
  ntfsmend::set_device_write_limit(4 << 20);
  std::vector<uint8_t> data(1024, 1);
  EXPECT_EQ(ntfsmend::undo_write(device_, data.data(), data.size(), (4 << 20) - 512), -1);
  EXPECT_EQ(ntfsmend::undo_write(device_, data.data(), data.size(), (4 << 20) - 1024), 1024);
}

// Only the volume's clusters and its backup boot sector may be written, never the bytes between or after.
TEST_F(UndoWriter, WritesOutsideTheVolumeAreRefused) {
  ntfsmend::set_device_write_limit(4 << 20);
  ntfsmend::set_volume_write_bounds(1 << 20, (1 << 20) + 512, 512);
  std::vector<uint8_t> data(512, 1);
  EXPECT_EQ(ntfsmend::undo_write(device_, data.data(), 512, (1 << 20) - 512), 512);
  EXPECT_EQ(ntfsmend::undo_write(device_, data.data(), 512, (1 << 20) + 512), 512) << "the backup boot sector";
  EXPECT_EQ(ntfsmend::undo_write(device_, data.data(), 512, 1 << 20), -1) << "between the clusters and the backup";
  EXPECT_EQ(ntfsmend::undo_write(device_, data.data(), 512, (1 << 20) + 1024), -1) << "past the volume";
  EXPECT_EQ(ntfsmend::undo_write(device_, data.data(), 512, (1 << 20) - 256), -1) << "across the clusters' end";
  ntfsmend::set_volume_write_bounds(0, 0, 0);
}

TEST(Crc32, MatchesTheStandardCheckValue) {
  EXPECT_EQ(ntfsmend::crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(ntfsmend::crc32("", 0), 0u);
}

}  // namespace
}  // namespace ntfsmend_test
