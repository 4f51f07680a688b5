#include "ntfs_test_image.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/boot_sector.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend_test {
namespace {

std::string make_temp_dir() {
  char pattern[] = "/tmp/ntfsmend-test-XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir ? dir : "";
}

// The pristine volume, made once per test program and removed at its end.
class PristineVolume : public ::testing::Environment {
 public:
  static std::string path;
  void SetUp() override {
    if (!have_tool("mkntfs")) return;
    dir_ = make_temp_dir();
    std::string image = dir_ + "/pristine.img";
    ToolResult made = run_shell("truncate -s 32M " + image + " && mkntfs -F -Q -q -L kvtest " + image);
    if (made.exit_code != 0) {
      ADD_FAILURE() << "mkntfs failed: " << made.output;
      return;
    }
    // Some files so that records, indexes and security ids are in use.
    if (have_tool("ntfscp")) {
      std::string payload = dir_ + "/payload.txt";
      write_file(payload, std::vector<uint8_t>(5000, 'k'));
      for (const char* name : {"alpha.txt", "beta.txt", "gamma.txt"})
        run_shell("ntfscp -f " + image + " " + payload + " " + name);
    }
    path = image;
  }
  void TearDown() override {
    if (!dir_.empty()) run_shell("rm -rf " + dir_);
  }

 private:
  std::string dir_;
};
std::string PristineVolume::path;

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PristineVolume);

}  // namespace

ToolResult run_shell(const std::string& command) {
  ToolResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ToolResult run_tool(const std::string& args, const std::string& env, bool faulty) {
  return run_shell(env + " " + (faulty ? NTFSMEND_FAULTY_BINARY : NTFSMEND_BINARY) + " " + args);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(f);
  return bytes;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  fclose(f);
}

bool have_tool(const char* name) {
  return run_shell(std::string("command -v ") + name + " || test -x /usr/sbin/" + name).exit_code == 0;
}

bool volume_tools_present() { return !PristineVolume::path.empty(); }

TestVolume::TestVolume() {
  dir_ = make_temp_dir();
  image_ = dir_ + "/volume.img";
  if (PristineVolume::path.empty()) return;
  write_file(image_, read_file(PristineVolume::path));
  std::vector<uint8_t> boot = read_file(image_);
  uint8_t* b = boot.data();
  EXPECT_EQ(ntfsmend::read_boot_geometry(b, &cluster_size_, &record_size_, false), 0);
  mft_offset_ = ntfsmend::boot_mft_cluster(b) * cluster_size_;
  mirror_offset_ = ntfsmend::boot_mft_mirror_cluster(b) * cluster_size_;
  backup_boot_offset_ = ntfsmend::boot_total_sectors(b) * ntfsmend::boot_bytes_per_sector(b);
}

TestVolume::~TestVolume() {
  if (!dir_.empty()) run_shell("rm -rf " + dir_);
}

void TestVolume::patch(uint64_t offset, const std::vector<uint8_t>& bytes) {
  int fd = open(image_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

void TestVolume::edit_record_at(uint64_t offset, const std::function<void(uint8_t*, uint32_t)>& edit) {
  std::vector<uint8_t> all = read_file(image_);
  ASSERT_LE(offset + record_size_, all.size());
  std::vector<uint8_t> record(all.begin() + static_cast<long>(offset),
                              all.begin() + static_cast<long>(offset + record_size_));
  ASSERT_EQ(ntfsmend::post_read_fixup(record.data(), record_size_, false), 0);
  edit(record.data(), record_size_);
  ASSERT_EQ(ntfsmend::pre_write_fixup(record.data(), record_size_), 0);
  patch(offset, record);
}

uint64_t TestVolume::data_offset_of(uint64_t n, uint64_t byte) {
  std::vector<uint8_t> all = read_file(image_);
  std::vector<uint8_t> record(all.begin() + static_cast<long>(mft_offset_ + n * record_size_),
                              all.begin() + static_cast<long>(mft_offset_ + (n + 1) * record_size_));
  EXPECT_EQ(ntfsmend::post_read_fixup(record.data(), record_size_, false), 0);
  uint8_t* data = ntfsmend::find_attribute(record.data(), record_size_, ntfsmend::attr_data, true, 0);
  EXPECT_NE(data, nullptr);
  if (!data) return 0;
  int64_t lcn = 0;
  bool sparse = false;
  EXPECT_EQ(ntfsmend::vcn_to_lcn(data, byte / cluster_size_, &lcn, &sparse), 0);
  return static_cast<uint64_t>(lcn) * cluster_size_ + byte % cluster_size_;
}

std::string TestVolume::mount_check() const {
  if (access("/dev/fuse", R_OK | W_OK) != 0 || !have_tool("ntfs-3g")) return "";
  std::string mnt = dir_ + "/mnt";
  mkdir(mnt.c_str(), 0700);
  ToolResult mounted = run_shell("ntfs-3g -o ro " + image_ + " " + mnt);
  if (mounted.exit_code != 0) return "ntfs-3g mount failed: " + mounted.output;
  ToolResult listed = run_shell("ls " + mnt);
  run_shell("umount " + mnt + " || fusermount -u " + mnt);
  if (listed.exit_code != 0) return "listing failed: " + listed.output;
  return "";
}

}  // namespace ntfsmend_test
