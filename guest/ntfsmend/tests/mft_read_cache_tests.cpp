// The $MFT read-ahead window: every device write, whole or failed, shows in the next read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "guest/ntfsmend/mft_read_cache.hpp"
#include "guest/ntfsmend/undo_journal.hpp"

namespace ntfsmend_test {
namespace {

using namespace ntfsmend;

struct TempDevice {
  int fd = -1;
  TempDevice() {
    char name[] = "/tmp/ntfsmend-cache-XXXXXX";
    fd = mkstemp(name);
    if (fd >= 0) unlink(name);
    std::vector<uint8_t> fill(64 * 1024, 0xAA);
    if (fd >= 0 && pwrite(fd, fill.data(), fill.size(), 0) != static_cast<ssize_t>(fill.size())) {
      close(fd);
      fd = -1;
    }
  }
  ~TempDevice() {
    if (fd >= 0) close(fd);
  }
};

int refuse_every_write(long long, size_t) { return 1; }

TEST(MftReadCache, ReadsSeeEveryWriteMadeThroughTheUndoWriter) {
  TempDevice dev;
  ASSERT_GE(dev.fd, 0);
  set_device_write_limit(-1);
  uint8_t got[1024];
  {
    MftReadCacheScope scope(dev.fd, MftReadCacheScope::Keep::window);
    ASSERT_TRUE(read_through_mft_cache(dev.fd, 0, 64 * 1024, got, sizeof got));
    EXPECT_EQ(got[0], 0xAA);

    // A whole write lands in the window: straddling its first byte, and inside it.
    std::vector<uint8_t> ones(16, 0x11);
    ASSERT_EQ(undo_write(dev.fd, ones.data(), ones.size(), 4096 - 8), 16);
    ASSERT_TRUE(read_through_mft_cache(dev.fd, 4096, 64 * 1024 - 4096, got, sizeof got));
    EXPECT_EQ(got[0], 0x11);
    EXPECT_EQ(got[7], 0x11);
    EXPECT_EQ(got[8], 0xAA);

    // A refused write may have changed anything it covered: the window is read again.
    ASSERT_EQ(pwrite(dev.fd, ones.data(), ones.size(), 8192), 16);  // behind the tool's back
    set_write_fault_hook(refuse_every_write);
    EXPECT_EQ(undo_write(dev.fd, ones.data(), ones.size(), 8192), -1);
    set_write_fault_hook(nullptr);
    ASSERT_TRUE(read_through_mft_cache(dev.fd, 8192, 64 * 1024 - 8192, got, sizeof got));
    EXPECT_EQ(got[0], 0x11);

    // Other devices and reads past the run are left to the caller.
    EXPECT_FALSE(read_through_mft_cache(dev.fd + 1000, 0, 64 * 1024, got, sizeof got));
    EXPECT_FALSE(read_through_mft_cache(dev.fd, 64 * 1024 - 512, 512, got, sizeof got));
  }
  // Outside a scope nothing is cached.
  EXPECT_FALSE(read_through_mft_cache(dev.fd, 0, 64 * 1024, got, sizeof got));
}

}  // namespace
}  // namespace ntfsmend_test
