// Reads that never come back: time-outs, the per-device limit of stuck reads, and recovery once
// the reads return, on a FUSE file whose reads are held unanswered.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.hpp"
#include "guest/agent/files/device_reads.hpp"
#include "held_reads_fs.hpp"
#include "qvproto/guest_frame.hpp"

namespace vellumd::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReadFile = static_cast<std::uint16_t>(qvproto::GuestOp::readFile);
constexpr auto kHashFile = static_cast<std::uint16_t>(qvproto::GuestOp::hashFile);
constexpr auto kReadTest = static_cast<std::uint16_t>(qvproto::GuestOp::readTest);
// Each held read costs its caller this whole wait. The agent test makes sixteen of them one after
// another, about 1.6 seconds in all.
constexpr int kShortTimeoutMs = 100;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The initial rc of -1 is neither success nor an error number, so a result that was never filled
// in matches no expected code.
struct ReadResult {
    int rc = -1;
    std::size_t length = 0;
    bool got_buffer = false;
};

// The caller owns the buffer that timed_pread hands back through its reference argument. Whether
// there was one is noted before it is freed; freeing the null pointer left by a failed read does
// nothing.
ReadResult timed_read(int fd, off_t offset, int timeout_ms) {
    unsigned char* buffer = nullptr;
    ReadResult result;
    result.rc = timed_pread(fd, 4096, offset, timeout_ms, buffer, result.length);
    result.got_buffer = buffer != nullptr;
    std::free(buffer);
    return result;
}

// Polls until the condition holds; stuck reads wind down on their workers, not on the caller.
template <typename Condition>
bool eventually(Condition condition, int timeout_ms = 5000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tried before the clock is looked at, so it runs at least once, and it may
    // run many times. A condition with side effects must allow for that.
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct FileDescriptor {
    int fd;
    explicit FileDescriptor(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(StuckReads, TimeOutThenTheSeventeenthIsRefusedUntilTheReadsReturn) {
    HeldReadsFs fs;
    if (!fs.ok()) GTEST_SKIP() << "needs root and /dev/fuse to mount a FUSE file system";
    // Declared after the file system, so the descriptor is closed before the file system object is
    // destroyed.
    FileDescriptor file(fs.file_path());
    ASSERT_GE(file.fd, 0);
    // The stuck reads are counted under this id, which is why the test asks for it before any read
    // is held.
    std::uint64_t device = device_id_of(file.fd);
    ASSERT_NE(device, 0u);

    ReadResult plain = timed_read(file.fd, 0, 1000);
    EXPECT_EQ(plain.rc, 0);
    EXPECT_EQ(plain.length, 4096u);
    EXPECT_EQ(stuck_reads_of(device), 0);

    fs.hold_reads(true);
    // Taken before the call, so the measured time covers the whole wait. ms_since rounds down, so
    // a return even slightly before 100 ms would fail the check below.
    auto started = Clock::now();
    ReadResult late = timed_read(file.fd, 0, kShortTimeoutMs);
    EXPECT_EQ(late.rc, ETIMEDOUT);
    EXPECT_GE(ms_since(started), kShortTimeoutMs);
    EXPECT_FALSE(late.got_buffer);
    EXPECT_EQ(stuck_reads_of(device), 1);

    // Fifteen more time out side by side, which fills the device's allowance.
    std::vector<int> results(kMaxStuckReads - 1, -1);
    std::vector<std::thread> readers;
    // Each thread reads a block of its own, at 4096 up to 61440, because the first late read
    // already waits at offset 0. Each also writes only its own element of a vector that is never
    // resized, so no lock is needed.
    for (std::size_t i = 0; i < results.size(); ++i) {
        readers.emplace_back([&, i] {
            results[i] = timed_read(file.fd, static_cast<off_t>(4096 * (i + 1)), kShortTimeoutMs).rc;
        });
    }
    // The results may be looked at only after every thread has been joined.
    for (auto& reader : readers) reader.join();
    for (int rc : results) EXPECT_EQ(rc, ETIMEDOUT);
    EXPECT_EQ(stuck_reads_of(device), kMaxStuckReads);
    // The agent's count and the file system's must agree: all sixteen reads really arrived there
    // and are still unanswered.
    EXPECT_EQ(fs.held_count(), kMaxStuckReads);

    // Refused at once: the read never reaches the device.
    ReadResult refused = timed_read(file.fd, 0, 10000);
    // EBUSY rather than ETIMEDOUT tells a refusal from a wait, and the unchanged held count below
    // shows that no seventeenth read arrived.
    EXPECT_EQ(refused.rc, EBUSY);
    EXPECT_FALSE(refused.got_buffer);
    EXPECT_EQ(fs.held_count(), kMaxStuckReads);

    fs.release_all();
    // The count falls only as the workers finish their returned reads, some time after
    // release_all, so it is polled rather than checked once.
    EXPECT_TRUE(eventually([&] { return stuck_reads_of(device) == 0; }));
    ReadResult again = timed_read(file.fd, 0, 1000);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.length, 4096u);
}

TEST(StuckReads, AgentTimesOutFileReadsAndRefusesTheStuckDevice) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    HeldReadsFs fs;
    if (!fs.ok()) GTEST_SKIP() << "needs /dev/fuse to mount a FUSE file system";
    AgentOptions options;
    options.binds = {{fs.mount_point(), "/run/kestrelvane/vol/slow"}};
    AgentProcess agent(options);
    GuestClient c = agent.connect();
    const std::string path = "/run/kestrelvane/vol/slow/" + std::string(HeldReadsFs::kFileName);
    const std::string timeout = std::to_string(kShortTimeoutMs);
    // Both helpers send the same keys and the short time-out, so a read and a hash differ only in
    // the operation and in the wording of their errors.
    auto read_at = [&](long long offset) {
        return c.call(kReadFile,
                      {{"path", path}, {"offset", std::to_string(offset)}, {"length", "4096"}, {"timeout_ms", timeout}});
    };
    auto hash_at = [&](long long offset) {
        return c.call(kHashFile,
                      {{"path", path}, {"offset", std::to_string(offset)}, {"length", "4096"}, {"timeout_ms", timeout}});
    };

    Reply plain = read_at(0);
    ASSERT_EQ(plain.status, 0u) << plain.message();
    EXPECT_EQ(plain.body, std::string(4096, '\0'));

    fs.hold_reads(true);
    Reply late_read = read_at(8192);
    EXPECT_EQ(late_read.status, ETIMEDOUT);
    EXPECT_EQ(late_read.message(), "pread " + path + " at offset 8192 failed: Connection timed out");
    // The hash takes a place in the same per-device allowance as the read before it.
    Reply late_hash = hash_at(4096);
    EXPECT_EQ(late_hash.status, ETIMEDOUT);
    EXPECT_EQ(late_hash.message(), "hash read " + path + " at 4096 failed: Connection timed out");
    // The read and the hash above hold two places, so counting from 2 to 15 adds fourteen more, at
    // offsets 8192 to 61440, and makes sixteen.
    for (int i = 2; i < kMaxStuckReads; ++i) EXPECT_EQ(read_at(4096LL * i).status, ETIMEDOUT) << "read " << i;
    EXPECT_EQ(fs.held_count(), kMaxStuckReads);

    Reply busy_read = read_at(0);
    EXPECT_EQ(busy_read.status, EBUSY);
    EXPECT_EQ(busy_read.message(), "pread " + path + " at offset 0 failed: Device or resource busy");
    // The refusal covers the device and not one operation, so a hash is turned away just as a read
    // is.
    Reply busy_hash = hash_at(0);
    EXPECT_EQ(busy_hash.status, EBUSY);
    EXPECT_EQ(busy_hash.message(), "hash read " + path + " at 0 failed: Device or resource busy");
    EXPECT_EQ(fs.held_count(), kMaxStuckReads);

    fs.release_all();
    Reply recovered;
    // Each try is a real request, which may still be refused while the agent counts the old reads
    // as stuck. The last reply is kept for the failure message and the size check.
    EXPECT_TRUE(eventually([&] {
        recovered = read_at(0);
        return recovered.status == 0;
    })) << recovered.message();
    EXPECT_EQ(recovered.body.size(), 4096u);
}

TEST(StuckReads, ReadTestCountsAStuckSampleAsTimeout) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    HeldReadsFs fs;
    if (!fs.ok()) GTEST_SKIP() << "needs /dev/fuse to mount a FUSE file system";
    LoopOnHeldFile disk(fs);
    if (disk.device.empty()) GTEST_SKIP() << "no loop device available";
    AgentOptions options;
    options.devices = {disk.device};
    AgentProcess agent(options);
    GuestClient c = agent.connect();

    // Reads are held only once the loop device and the agent are up, so that setting them up does
    // not wait on a held read.
    fs.hold_reads(true);
    Reply r = c.call(kReadTest, {{"device", disk.device},
                                 {"samples", "1"},
                                 {"sample_bytes", "4096"},
                                 {"timeout_ms", std::to_string(kShortTimeoutMs)}});
    // The request itself succeeds; the time-out is reported in the sample's record, not in the
    // reply's status.
    ASSERT_EQ(r.status, 0u) << r.message();
    auto records = r.records();
    // One record for the single sample, then the summary.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["result"], "timeout");
    EXPECT_EQ(records[0]["bytes"], "0");
    EXPECT_EQ(records[0]["error"], "Connection timed out");
    auto summary = records[1];
    EXPECT_EQ(summary["timeouts"], "1");
    // Nothing has released the read, so it still counts as stuck when the summary is made.
    EXPECT_EQ(summary["stuck_reads"], "1");
    // The sequential part reports no bytes and no error of its own, and one stuck sample does not
    // mark the test as aborted.
    EXPECT_EQ(summary["sequential_bytes"], "0");
    EXPECT_EQ(summary["sequential_error"], "");
    EXPECT_EQ(summary["aborted"], "0");
}

}  // namespace
}  // namespace vellumd::testing
