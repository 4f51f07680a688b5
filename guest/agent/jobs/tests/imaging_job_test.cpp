// Imaging jobs: the request checks and argument vector, and GNU ddrescue copying a failing disk.
#include <cerrno>
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "agent_harness.hpp"
#include "failing_disk_fs.hpp"
#include "job_fixtures.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

// Adds the job kind and names no session, so the tests below follow these jobs with wait() and
// status() on their defaults.
Reply start_imaging(JobAgent& a, const Pairs& pairs) {
    Pairs all = {{"kind", "ddrescue"}};
    all.insert(all.end(), pairs.begin(), pairs.end());
    return a.start(all);
}

// One line of the map: a byte range and its state, where '+' is copied, '-' is unreadable and '?'
// is not yet tried.
struct MapBlock {
    long long position, size;
    char status;
};

// The blocks of a GNU ddrescue map file.
std::vector<MapBlock> read_map(const std::string& path) {
    std::istringstream in(read_file(path));
    std::string line;
    std::vector<MapBlock> blocks;
    bool status_line = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The first line that is not a comment holds the current position, status and pass, not a
        // block. Were it parsed as one, "0x100000 ? 1" would give "?" as the size, and stoll would
        // throw.
        if (status_line) {
            status_line = false;
            continue;
        }
        std::istringstream fields(line);
        std::string position, size;
        char status = 0;
        // Base 0 lets stoll take the 0x prefix, so "0x00100000" becomes 1048576. A line with fewer
        // than three fields is passed over.
        if (fields >> position >> size >> status) {
            blocks.push_back({std::stoll(position, nullptr, 0), std::stoll(size, nullptr, 0), status});
        }
    }
    return blocks;
}

// Adds up the sizes of the blocks in one state; 0 when no block has it.
long long bytes_with(const std::vector<MapBlock>& blocks, char status) {
    long long total = 0;
    for (const auto& b : blocks) total += b.status == status ? b.size : 0;
    return total;
}

// Returns the raw 32 digest bytes, not hexadecimal text; good for comparing, not for printing.
std::string sha256_of(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// The fixed seed gives the same data on each run. The size must be a multiple of 8, because the
// loop stores whole 8-byte values. Random bytes also make a hole or a shifted block in a copy
// differ from its source.
std::string random_disk(const std::string& path, long long bytes) {
    std::mt19937_64 gen(11);
    std::string data(static_cast<std::size_t>(bytes), 0);
    for (std::size_t i = 0; i < data.size(); i += 8) {
        std::uint64_t v = gen();
        std::memcpy(&data[i], &v, 8);
    }
    write_file(path, data);
    return data;
}

TEST(ImagingJob, RefusesBadRequestsAndBuildsTheToolArguments) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    LoopDevice disk(4 * kMiB);
    if (disk.device.empty()) GTEST_SKIP() << "no loop device available";
    std::string fakes = make_fake_bin({{"ddrescue", "exit 0"}});
    JobAgent a({.devices = {disk.device}, .fake_bin = fakes});
    std::string image = std::string(kShare) + "/img/disk.img";
    std::string map = std::string(kShare) + "/img/disk.map";
    // The first two cases share a message: an image that is also the map, and a device that is a
    // character device. The share cases cover a path elsewhere, one that climbs out through "..",
    // and one that begins with the share but is far too long; that last message must still quote
    // the path in full. The final two have a number followed by a suffix that is not accepted.
    struct Case {
        Pairs pairs;
        std::uint32_t status;
        std::string message;
    } cases[] = {
        {{{"device", disk.device}, {"image", image}, {"mapfile", image}},
         EINVAL,
         "ddrescue requires a block device, an image path and a separate mapfile path"},
        {{{"device", "/dev/null"}, {"image", image}, {"mapfile", map}},
         EINVAL,
         "ddrescue requires a block device, an image path and a separate mapfile path"},
        {{{"device", disk.device}, {"image", "/run/disk.img"}, {"mapfile", map}},
         EACCES,
         "image /run/disk.img must be inside the mounted host share"},
        {{{"device", disk.device}, {"image", image}, {"mapfile", std::string(kShare) + "/../x.map"}},
         EACCES,
         "mapfile " + std::string(kShare) + "/../x.map must be inside the mounted host share"},
        {{{"device", "/dev/" + std::string(3000, 'a')}, {"image", image}, {"mapfile", map}},
         EINVAL,
         "ddrescue requires a block device, an image path and a separate mapfile path"},
        {{{"device", disk.device}, {"image", std::string(kShare) + "/" + std::string(2000, 'i')}, {"mapfile", map}},
         EACCES,
         "image " + std::string(kShare) + "/" + std::string(2000, 'i') + " must be inside the mounted host share"},
        {{{"device", disk.device}, {"image", image}, {"mapfile", map}, {"preset", "slow"}},
         EINVAL,
         "unknown ddrescue preset slow"},
        {{{"device", disk.device}, {"image", image}, {"mapfile", map}, {"retries", "2x"}},
         EINVAL,
         "invalid ddrescue parameter 2x"},
        {{{"device", disk.device}, {"image", image}, {"mapfile", map}, {"skip_size", "64KiBB"}},
         EINVAL,
         "invalid ddrescue parameter 64KiBB"},
    };
    for (const Case& c : cases) {
        Reply r = start_imaging(a, c.pairs);
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_EQ(r.message(), c.message);
    }
    // No refused request may get as far as running the tool.
    EXPECT_EQ(calls_of(fakes), "");
    // The image was prepared before the numbers were checked; it stays.
    struct stat st {};
    ASSERT_EQ(::stat((a.share() + "/img/disk.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4 * kMiB);

    // The request that was refused piecemeal above, now with nothing wrong in it. No preset is
    // given, so the reply must name "fast".
    Reply started = start_imaging(a, {{"device", disk.device}, {"image", image}, {"mapfile", map}});
    ASSERT_EQ(started.status, 0u) << started.message();
    auto form = started.form();
    EXPECT_EQ(form["message"], "job started");
    EXPECT_EQ(form["preset"], "fast");
    EXPECT_EQ(form["image"], image);
    EXPECT_EQ(form["mapfile"], map);
    EXPECT_EQ(form["size"], std::to_string(4 * kMiB));
    EXPECT_EQ(form.count("prepared"), 0u);
    EXPECT_EQ(a.wait()["state"], "finished");
    // Turning direct off must remove the -d that the other calls carry, and reverse must add its
    // flag to the preset's own.
    ASSERT_EQ(start_imaging(a, {{"device", disk.device}, {"image", image}, {"mapfile", map}, {"preset", "scrape"},
                       {"direct", "0"}, {"reverse", "1"}})
                  .status,
              0u);
    a.wait();
    // The preset stays "fast" here; try_again should add -A and change nothing else.
    ASSERT_EQ(start_imaging(a, {{"device", disk.device}, {"image", image}, {"mapfile", map}, {"try_again", "1"}})
                  .status,
              0u);
    a.wait();
    // "custom" brings no -n and no skip size of its own: apart from -d, which stays on unless
    // direct is 0, the options come from the request. The values keep their suffixes, so 1Mi and
    // 30s reach the tool as typed.
    ASSERT_EQ(start_imaging(a, {{"device", disk.device}, {"image", image}, {"mapfile", map}, {"preset", "custom"},
                       {"retries", "512"}, {"skip_size", "1Mi"}, {"timeout", "30s"}, {"size", "2Mi"}})
                  .status,
              0u);
    a.wait();
    // The tool's working map is the agent's own; only whole maps reach the share.
    std::string prefix = fakes + "/ddrescue --mapfile-interval=5 -q ";
    std::string tail = " -- " + disk.device + " " + image + " /run/kestrelvane/job.map\n";
    // One line per started job, in the order of the starts above, which is why each job is waited
    // for before the next begins. The "--" before the paths ends the options.
    EXPECT_EQ(calls_of(fakes), prefix + "-d -n --skip-size=64Ki" + tail + prefix + "--retry-passes=3 --reverse" +
                                   tail + prefix + "-d -n -A --skip-size=64Ki" + tail + prefix + "-d --retry-passes=512 --skip-size=1Mi --timeout=30s --size=2Mi" +
                                   tail);
    run_shell("rm -rf '" + fakes + "'");
}

// A disk whose reads can be made to fail, slow down or stall. The random source image is served
// through a FUSE file system, and a loop device on the served file is what the agent gets. The
// data member keeps the original bytes for comparison with the copy.
struct FailingDisk {
    std::string dir = make_temp_dir("failing");
    std::string data;
    std::unique_ptr<FailingDiskFs> fs;
    std::unique_ptr<LoopDevice> loop;
    explicit FailingDisk(long long bytes) {
        data = random_disk(dir + "/source.img", bytes);
        fs = std::make_unique<FailingDiskFs>(dir + "/source.img");
        // Without a working FUSE mount the loop device is never made; ok() then reports false and
        // the test skips.
        if (fs->ok()) loop = std::make_unique<LoopDevice>(fs->file_path(), true);
    }
    // Taken down from the top: the loop device holds the served file open, so it goes before the
    // file system, and the folder with the source image goes last.
    ~FailingDisk() {
        loop.reset();
        fs.reset();
        run_shell("rm -rf '" + dir + "'");
    }
    bool ok() const { return loop != nullptr && !loop->device.empty(); }
};

// Whether the disk served `bytes` within a minute (a pass that stalls fails the test, never hangs it).
bool served_at_least(const FailingDisk& disk, long long bytes) {
    // The steady clock keeps the limit right even if the system's time is changed during the test.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (disk.fs->bytes_served() < bytes) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST(ImagingJob, MapNamesUnreadableRangesAndTheSourceStaysUnchanged) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    FailingDisk disk(8 * kMiB);
    if (!disk.ok()) GTEST_SKIP() << "needs FUSE and a loop device";
    // Two separate bad ranges, one of 64 KiB on a MiB boundary and one of 8 KiB that starts 4 KiB
    // past one, so the map has to place both precisely.
    disk.fs->fail_range(3 * kMiB, 64 * 1024);
    disk.fs->fail_range(6 * kMiB + 4096, 8192);
    // Read from the source image beneath the FUSE layer, so the failing ranges do not get in the
    // way.
    std::string before = sha256_of(read_file(disk.dir + "/source.img"));
    JobAgent a({.devices = {disk.loop->device}});
    std::string image = std::string(kShare) + "/disk.img";
    std::string map = std::string(kShare) + "/disk.map";
    // Both passes use the same image and map. The fast one runs with -n, which leaves out
    // scraping; the scrape pass takes up the same map and narrows what is left down to the sectors
    // that really fail. Unreadable data does not make either job fail.
    for (const char* preset : {"fast", "scrape"}) {
        Reply r = start_imaging(a, {{"device", disk.loop->device}, {"image", image}, {"mapfile", map}, {"preset", preset}});
        ASSERT_EQ(r.status, 0u) << r.message();
        auto done = a.wait();
        EXPECT_EQ(done["state"], "finished") << preset << ": " << done["log_tail"];
    }
    auto blocks = read_map(a.share() + "/disk.map");
    std::vector<std::pair<long long, long long>> bad;
    for (const auto& b : blocks) {
        if (b.status == '-') bad.emplace_back(b.position, b.size);
    }
    // Exact equality: a good sector marked bad, or a bad range split in two, fails the test.
    std::vector<std::pair<long long, long long>> expected = {{3 * kMiB, 64 * 1024}, {6 * kMiB + 4096, 8192}};
    EXPECT_EQ(bad, expected);
    // All the rest must be copied: 8388608 - 65536 - 8192 = 8314880 bytes.
    EXPECT_EQ(bytes_with(blocks, '+'), 8 * kMiB - 64 * 1024 - 8192);
    std::string copy = read_file(a.share() + "/disk.img");
    ASSERT_EQ(copy.size(), disk.data.size());
    // Compares the stretches before the first bad range and after the second; what lies between is
    // covered by the map's totals.
    EXPECT_EQ(copy.substr(0, 3 * kMiB), disk.data.substr(0, 3 * kMiB));
    EXPECT_EQ(copy.substr(7 * kMiB), disk.data.substr(7 * kMiB));
    EXPECT_EQ(sha256_of(read_file(disk.dir + "/source.img")), before);
}

TEST(ImagingJob, ACancelledCopyResumesFromItsMap) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    FailingDisk disk(16 * kMiB);
    if (!disk.ok()) GTEST_SKIP() << "needs FUSE and a loop device";
    // Slows the reads so that the cancel arrives while the copy is still under way.
    disk.fs->set_read_delay_ms(25);
    JobAgent a({.devices = {disk.loop->device}});
    Pairs request = {{"device", disk.loop->device},
                     {"image", std::string(kShare) + "/disk.img"},
                     {"mapfile", std::string(kShare) + "/disk.map"}};
    ASSERT_EQ(start_imaging(a, request).status, 0u);
    ASSERT_TRUE(served_at_least(disk, 3 * kMiB));
    a.client().call(kJobStatus, {{"action", "cancel"}});
    auto cancelled = a.wait();
    EXPECT_EQ(cancelled["state"], "cancelled");
    // What the map calls copied may trail what the disk has served, hence the check for more than
    // 2 MiB after 3 MiB were served. The upper bound proves that the cancel came before the end.
    long long copied = bytes_with(read_map(a.share() + "/disk.map"), '+');
    EXPECT_GT(copied, 2 * kMiB);
    EXPECT_LT(copied, 16 * kMiB);

    disk.fs->set_read_delay_ms(0);
    // Taken after the cancelled job has ended, so the difference below counts the second job
    // alone. With 3 MiB copied, that job may be served at most 16 - 3 + 1 = 14 MiB; starting over
    // would take 16 and fail.
    long long served_before = disk.fs->bytes_served();
    ASSERT_EQ(start_imaging(a, request).status, 0u);
    EXPECT_EQ(a.wait()["state"], "finished");
    // Only what the map had not finished is read again.
    EXPECT_LE(disk.fs->bytes_served() - served_before, 16 * kMiB - copied + kMiB);
    EXPECT_EQ(bytes_with(read_map(a.share() + "/disk.map"), '+'), 16 * kMiB);
    EXPECT_TRUE(read_file(a.share() + "/disk.img") == disk.data);
}

// ddrescue catches SIGTERM, writes its map and ends: a cancel ends it at once with 143, never by SIGKILL.
TEST(ImagingJob, ACancelIsHeardAndTheMapWritten) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    FailingDisk disk(16 * kMiB);
    if (!disk.ok()) GTEST_SKIP() << "needs FUSE and a loop device";
    disk.fs->set_read_delay_ms(25);
    JobAgent a({.devices = {disk.loop->device}});
    Pairs request = {{"device", disk.loop->device},
                     {"image", std::string(kShare) + "/disk.img"},
                     {"mapfile", std::string(kShare) + "/disk.map"}};
    ASSERT_EQ(start_imaging(a, request).status, 0u);
    ASSERT_TRUE(served_at_least(disk, 2 * kMiB));
    // Sampled before the cancel is sent, which makes it a lower bound for what the final map
    // should hold.
    long long served = disk.fs->bytes_served();
    a.client().call(kJobStatus, {{"action", "cancel"}});
    auto cancelled = a.wait();
    EXPECT_EQ(cancelled["state"], "cancelled");
    // 143 is 128 + 15, an end by SIGTERM; a kill would give 137.
    EXPECT_EQ(cancelled["exit_code"], "143") << cancelled["log_tail"];
    // The final map holds what was copied up to the cancel (reads in flight aside).
    EXPECT_GE(bytes_with(read_map(a.share() + "/disk.map"), '+'), served - kMiB);
}

// A disk that stops answering part-way through a pass: the job's status counts the silence of
// its device on, and gives it up once the disk answers again.
TEST(ImagingJob, TheStatusTellsHowLongTheDiskHasNotAnswered) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    FailingDisk disk(16 * kMiB);
    if (!disk.ok()) GTEST_SKIP() << "needs FUSE and a loop device";
    disk.fs->set_read_delay_ms(25);
    JobAgent a({.devices = {disk.loop->device}});
    ASSERT_EQ(start_imaging(a, {{"device", disk.loop->device},
                                {"image", std::string(kShare) + "/disk.img"},
                                {"mapfile", std::string(kShare) + "/disk.map"}})
                  .status,
              0u);
    ASSERT_TRUE(served_at_least(disk, 2 * kMiB));
    // Gives -1 when the status has no such field, which keeps a missing count apart from a silence
    // of 0 ms.
    const auto silence = [&] {
        const std::string ms = a.status()["device_silent_ms"];
        return ms.empty() ? -1LL : std::stoll(ms);
    };
    // Read as it goes: each look at an answering disk finds it answered.
    for (int i = 0; i < 3; ++i) {
        const long long ms = silence();
        EXPECT_TRUE(ms >= 0 && ms < 1000) << ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // The stall is much longer than the six seconds watched below, so the disk cannot come back
    // during the sampling.
    disk.fs->stall_for_ms(15000);
    const auto stalled = std::chrono::steady_clock::now();
    std::vector<long long> seen;
    while (std::chrono::steady_clock::now() - stalled < std::chrono::seconds(6)) {
        seen.push_back(silence());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_FALSE(seen.empty());
    // The last look comes more than five seconds into the stall in the usual case; asking for 4000
    // ms leaves room for slow polling.
    EXPECT_GE(seen.back(), 4000) << "the silence was not counted";
    // While the disk stays silent the count must not fall back, not even because someone asked for
    // the status.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

    // Lifts the stall early and removes the delay, so the rest of the copy runs at full speed.
    disk.fs->stall_for_ms(0);
    disk.fs->set_read_delay_ms(0);
    bool answered = false;
    for (int i = 0; i < 40 && !answered; ++i) {
        Status status = a.status();
        // A job that has already ended counts as answered too: without the delay it may finish
        // between two looks, and then there is no silence left to read.
        answered = status["state"] != "running" || (!status["device_silent_ms"].empty() &&
                                                    std::stoll(status["device_silent_ms"]) < 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(a.wait()["state"], "finished");
    // The stall may cost time but no data: the finished copy equals the whole source.
    EXPECT_TRUE(read_file(a.share() + "/disk.img") == disk.data);
}

// A map of a 4 MiB disk of which `done` bytes are copied.
std::string map_of_4mib(long long done) {
    char text[256];
    // With 1 MiB done the blocks are 0x00000000 0x00100000 + and 0x00100000 0x00300000 ?, which
    // together cover the 4 MiB. For 1, 2 and 3 MiB the texts have the same length, so they differ
    // in content alone.
    std::snprintf(text, sizeof text,
                  "# Mapfile\n# current_pos  current_status  current_pass\n0x%llX     ?               1\n"
                  "#      pos        size  status\n0x00000000  0x%08llX  +\n0x%08llX  0x%08llX  ?\n",
                  done, done, done, 4 * kMiB - done);
    return text;
}

bool wait_for_file(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Leaves out "." and "..", and gives an empty set when the folder cannot be opened. The tests
// below use it to show that nothing but the image and the map is left in the share.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    }
    ::closedir(d);
    return names;
}

// A tool killed after the cancel's grace may be in the middle of rewriting its map in place. A stand-in
// tool is needed to hold it there: the map lies in the host share, a plain folder, whose writes cannot
// be held. It writes two whole maps, and on SIGTERM leaves the map as the case says and never ends.
TEST(ImagingJob, AKillAfterTheGraceLeavesTheLastWholeMap) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    LoopDevice disk(4 * kMiB);
    if (disk.device.empty()) GTEST_SKIP() << "no loop device available";
    const std::string first = map_of_4mib(1 * kMiB);
    const std::string second = map_of_4mib(2 * kMiB);
    const std::string newer = map_of_4mib(3 * kMiB);
    // end_text is what the tool leaves in its map when told to stop, and expected is what the
    // share must hold afterwards. Cutting 12 bytes off ends the last line at "0x00300000  0x", so
    // the block has no size; such a map must not replace the second one, while a newer complete
    // map must.
    struct Case {
        const char* left_at_kill;
        std::string end_text;
        std::string expected;
    } cases[] = {
        {"cut inside a block line", newer.substr(0, newer.size() - 12), second},
        {"emptied", "", second},
        {"a newer whole map", newer, newer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left_at_kill);
        // The markers live outside the share, so they do not disturb the check of its names.
        std::string ctl = make_temp_dir("mapkill");
        write_file(ctl + "/first", first);
        write_file(ctl + "/second", second);
        write_file(ctl + "/end", c.end_text);
        // The loop over the arguments leaves the last one in map, which is the map path. The trap
        // writes the end text, sets its marker, then ignores SIGTERM and loops, so that only
        // SIGKILL ends it. The shell runs a trap once the current command returns, which is why
        // the waits before it sleep just 0.02 seconds.
        std::string fakes = make_fake_bin(
            {{"ddrescue", "for a; do map=$a; done\n"
                          "trap 'cat " + ctl + "/end > \"$map\"; touch " + ctl +
                          "/ended; trap \"\" TERM; while :; do sleep 1; done' TERM\n"
                          "cat " + ctl + "/first > \"$map\"; touch " + ctl + "/wrote-first\n"
                          "while [ ! -e " + ctl + "/go ]; do sleep 0.02; done\n"
                          "cat " + ctl + "/second > \"$map\"; touch " + ctl + "/wrote-second\n"
                          "while :; do sleep 0.02; done"}});
        {
            JobAgent a({.devices = {disk.device}, .fake_bin = fakes});
            // The same file by its path on the test's side; the request uses the agent's path
            // under kShare.
            const std::string map = a.share() + "/disk.map";
            Reply started = start_imaging(a, {{"device", disk.device},
                                              {"image", std::string(kShare) + "/disk.img"},
                                              {"mapfile", std::string(kShare) + "/disk.map"}});
            ASSERT_EQ(started.status, 0u) << started.message();
            ASSERT_TRUE(wait_for_file(ctl + "/wrote-first"));
            EXPECT_EQ(a.status()["state"], "running");
            // Lets the tool go on to its second map, after the status has been read once with the
            // first in place.
            write_file(ctl + "/go", "");
            // The cancel comes right after the second whole map, before any other look at the job.
            ASSERT_TRUE(wait_for_file(ctl + "/wrote-second"));
            // The cancel is answered while the tool still has its grace, so the job counts as
            // running until the kill.
            EXPECT_EQ(a.status("", {{"action", "cancel"}})["state"], "running");
            ASSERT_TRUE(wait_for_file(ctl + "/ended"));
            Status done = a.wait();
            EXPECT_EQ(done["state"], "cancelled");
            // 137 is 128 + 9: the tool ended by SIGKILL, having ignored SIGTERM.
            EXPECT_EQ(done["exit_code"], "137");
            EXPECT_EQ(read_file(map), c.expected);
            EXPECT_EQ(names_in(a.share()), (std::set<std::string>{"disk.img", "disk.map"}));
        }
        // Done after the inner block has closed, so the agent is gone before its tool folder is
        // removed.
        run_shell("rm -rf '" + fakes + "' '" + ctl + "'");
    }
}

// A VM that ends (the agent and everything under it killed at once) while the tool rewrites its map
// in place: the share keeps the last map the tool wrote whole, so the pass resumes from it. The
// stand-in tool holds itself in the middle of the rewrite, where a real one stays for a moment.
TEST(ImagingJob, AVmEndedWhileTheToolRewritesItsMapLeavesTheLastWholeMapInTheShare) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    LoopDevice disk(4 * kMiB);
    if (disk.device.empty()) GTEST_SKIP() << "no loop device available";
    // Three maps that can be told apart: the one already in the share, the one the tool completes,
    // and the one it is in the middle of writing at the end.
    const std::string earlier = map_of_4mib(1 * kMiB);
    const std::string whole = map_of_4mib(2 * kMiB);
    const std::string newer = map_of_4mib(3 * kMiB);
    std::string ctl = make_temp_dir("mapvm");
    {
        // The 60 bytes written last take in the two comment lines, 54 bytes, and "0x3000" of the
        // status line, so the torn map has no block at all. The marker "cut" tells the test that
        // the tool now stands in that state.
        std::string fakes = make_fake_bin(
            {{"ddrescue", "for a; do map=$a; done\n"
                          "cat " + ctl + "/whole > \"$map\"; touch " + ctl + "/wrote-whole\n"
                          "while [ ! -e " + ctl + "/go ]; do sleep 0.02; done\n"
                          "head -c 60 " + ctl + "/newer > \"$map\"; touch " + ctl + "/cut\n"
                          "while :; do sleep 1; done"}});
        // Both texts must exist before the job starts, as the script reads the first of them at
        // once.
        write_file(ctl + "/whole", whole);
        write_file(ctl + "/newer", newer);
        JobAgent a({.devices = {disk.device}, .fake_bin = fakes});
        const std::string map = a.share() + "/disk.map";
        // An older map is in place beforehand, so the check below proves that the agent replaced
        // it, not merely that a map exists.
        write_file(map, earlier);
        Reply started = start_imaging(a, {{"device", disk.device},
                                          {"image", std::string(kShare) + "/disk.img"},
                                          {"mapfile", std::string(kShare) + "/disk.map"}});
        ASSERT_EQ(started.status, 0u) << started.message();
        ASSERT_TRUE(wait_for_file(ctl + "/wrote-whole"));
        // The whole map reaches the share without anyone looking at the job.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The loop ends on success or after 20 seconds; the comparison after it decides which it
        // was.
        while (read_file(map) != whole && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(read_file(map), whole);
        write_file(ctl + "/go", "");
        ASSERT_TRUE(wait_for_file(ctl + "/cut"));
        // Two rounds of the agent's own look at its jobs pass while the map is torn.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        // Ends the agent with no cancel before it, so there is no last chance to tidy up the map.
        a.agent().stop();
        // Still the 2 MiB map: neither the torn text nor the older 1 MiB map may be there.
        EXPECT_EQ(read_file(map), whole);
        EXPECT_EQ(names_in(a.share()), (std::set<std::string>{"disk.img", "disk.map"}));
        run_shell("rm -rf '" + fakes + "'");
    }
    run_shell("rm -rf '" + ctl + "'");
}

}  // namespace
}  // namespace vellumd::testing
