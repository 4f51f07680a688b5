/*
 * Drives the block server from the client's side and checks its replies, end reasons, counters,
 * log line and the image files left behind. Typically a test makes an image under a temporary host
 * root, opens it as a RawDisk and hands it to a Session, which runs serve_nbd on its own thread
 * over a socket pair; one test runs nbd_connection_thread on a listening socket instead. The test
 * sends requests, reads replies, gives the server a reason to end and then calls finish(), whose
 * join must come before the result is read. Image contents are seeded or zero, so a failing run
 * can be repeated with the same bytes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "qvwin/blockserver/block_server.hpp"
#include "qvwin/base/guid.hpp"
#include "qvwin/base/host_paths.hpp"
#include "qvwin/blockserver/tests/nbd_test_client.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"

namespace qvwin {
namespace {

using testing::NbdReply;
using testing::NbdTestClient;
namespace fs = std::filesystem;

// The command numbers of the NBD protocol. Higher ones appear in the tests as bare numbers, for
// commands the server refuses.
constexpr std::uint16_t kRead = 0, kWrite = 1, kDisconnect = 2, kFlush = 3, kTrim = 4;

// The same seed gives the same bytes on any platform, since the standard fixes the output of
// mt19937; each byte is the low eight bits of one draw.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

// A file that cannot be opened gives an empty vector, which then fails the comparison with the
// expected bytes.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The stream closes on return, so the bytes are there for an open
// that follows.
void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Uses EXPECT because ASSERT can only return from a void function; a failed open comes back as
// null, and callers stop on that with ASSERT_TRUE(disk).
std::shared_ptr<RawDisk> open_image(const fs::path& p, bool writable) {
    auto disk = open_raw_disk(p.string(), writable, false, false);
    EXPECT_TRUE(disk.has_value());
    return disk ? *disk : nullptr;
}

// serve_nbd on one end of a socket pair, the test client on the other.
class Session {
public:
    // The server gets one end of the pair and the client the other, so closing or shutting down
    // the client's end is what the server sees as its peer leaving.
    explicit Session(std::shared_ptr<RawDisk> disk) : disk_(std::move(disk)) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        server_ = HvSocket(sv[0]);
        client = std::make_unique<NbdTestClient>(sv[1]);
        // Started last, when the socket is in place and all members are built. The thread writes
        // result_ without a lock; the join in finish() is what makes it readable.
        thread_ = std::thread([this] { result_ = serve_nbd(server_, *disk_); });
    }
    // Also reached when an ASSERT leaves a test early with the server still waiting for a request.
    // Closing the client first ends that wait; joining first could hang. After finish() the thread
    // is no longer joinable and the join is skipped.
    ~Session() {
        client->close();
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the server to end; what the client reads after that is what it was sent.
    NbdServeResult finish() {
        // Blocks until serve_nbd returns, so the client must already have sent a disconnect, shut
        // its write side or closed. It can be called once: a second join on the same thread
        // throws.
        thread_.join();
        // With the server's end closed, a client that reads past the last reply meets the end of
        // the stream instead of waiting for more.
        server_.close();
        return result_;
    }
    std::unique_ptr<NbdTestClient> client;

private:
    // A share of the disk, held because the server thread works on a plain reference to it.
    std::shared_ptr<RawDisk> disk_;
    HvSocket server_;
    std::thread thread_;
    NbdServeResult result_;
};

// The test framework builds a fresh fixture for each test, so image names need to be unique only
// within one test.
class BlockServerTest : public ::testing::Test {
protected:
    fs::path image(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        fs::path p = host.path() / name;
        write_file(p, bytes);
        return p;
    }
    // An image of zeros made by extending an empty file; where the file system supports holes,
    // even the large ones take almost no space.
    fs::path sparse_image(const std::string& name, std::uint64_t size) {
        fs::path p = host.path() / name;
        // Creates the empty file, since resize_file works only on one that exists.
        std::ofstream{p};
        fs::resize_file(p, size);
        return p;
    }
    testing::TempHostRoot host;
};

TEST_F(BlockServerTest, ServesRequestsOnAWritableImage) {
    // 1,000,000 bytes serve as 999,936 (whole sectors).
    auto path = image("disk.img", random_bytes(1'000'000, 1));
    auto disk = open_image(path, true);
    ASSERT_TRUE(disk);
    const std::uint64_t size = disk->size;
    // 1,000,000 / 512 is 1953.125, so 1953 whole sectors are served: 1953 * 512 = 999,936. The
    // last 64 bytes of the file are out of reach.
    ASSERT_EQ(size, 999'936u);
    auto pattern = random_bytes(4096, 2);
    Session s(disk);
    auto& c = *s.client;

    // One request and the error number its reply must carry: 5 is EIO, 22 is EINVAL. Flag bit 1 on
    // a write is FUA.
    struct Step {
        std::uint16_t type;
        std::uint64_t offset;
        std::uint32_t length;
        std::uint16_t flags;
        std::uint32_t error;
    };
    // The order matters: the read at 0 expects what the write at 0 left. The read at size - 512
    // for 1024 bytes ends 512 past the end. The overflowing one starts at 2^64 - 512, so its end
    // wraps round to 512, which a plain comparison of offset + length with the size would accept.
    const Step steps[] = {
        {kWrite, 0, 4096, 0, 0},
        {kWrite, 8192, 4096, 1, 0},  // FUA
        {kRead, 0, 4096, 0, 0},
        {kRead, size - 512, 512, 0, 0},  // ends exactly at the end
        {kRead, size - 512, 1024, 0, 5},
        {kRead, ~std::uint64_t{0} - 511, 1024, 0, 5},  // the end overflows
        {kWrite, size, 4096, 0, 5},
        {kFlush, 0, 0, 0, 0},
        {kTrim, 0, 4096, 0, 0},
        {5, 0, 0, 0, 22},
        {6, 0, 0, 0, 22},
        {7, 0, 0, 0, 22},
        {0xFFFF, 0, 0, 0, 22},
    };
    // The bytes of the handle differ from one another, so a reply that swapped their order or kept
    // only half of them would not match.
    std::uint64_t handle = 0x0102030405060700;
    for (const auto& step : steps) {
        ++handle;
        std::span<const std::uint8_t> data;
        // The refused write past the end sends its 4096 bytes too. The server has to take them off
        // the stream, or it would read the next request header out of the pattern.
        if (step.type == kWrite) data = pattern;
        ASSERT_TRUE(c.send(step.type, handle, step.offset, step.length, data, step.flags));
        auto r = c.reply();
        ASSERT_TRUE(r) << step.type;
        // The magic number of a simple reply in the NBD protocol.
        EXPECT_EQ(r->magic, 0x67446698u);
        EXPECT_EQ(r->handle, handle);
        EXPECT_EQ(r->error, step.error) << "type " << step.type << " offset " << step.offset;
        if (step.type == kRead && step.error == 0) {
            EXPECT_EQ(r->data.size(), step.length);
            if (step.offset == 0) {
                EXPECT_EQ(r->data, pattern);
            }
        }
    }
    ASSERT_TRUE(c.send(kDisconnect, 99, 0, 0));
    auto result = s.finish();
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_EQ(result.end_reason, "guest disconnected");
    const auto& st = result.stats;
    // Refused requests count as requests but move no bytes: four reads with two served (4096 +
    // 512), three writes with two served (2 * 4096). The seven errors are two reads, one write and
    // the four unknown commands; first_error keeps the earliest, at 999,936 - 512 = 999,424.
    EXPECT_EQ(st.reads, 4u);
    EXPECT_EQ(st.bytes_read, 4096u + 512u);
    EXPECT_EQ(st.writes, 3u);
    EXPECT_EQ(st.bytes_written, 8192u);
    EXPECT_EQ(st.flushes, 1u);
    EXPECT_EQ(st.errors, 7u);
    EXPECT_EQ(st.first_error, "read 999424 +1024: beyond the end of the disk");

    auto now = file_bytes(path);
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), now.begin()));
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), now.begin() + 8192));
}

TEST_F(BlockServerTest, ReadOnlyDiskIsNeverWritten) {
    auto original = random_bytes(1 << 20, 3);
    auto path = image("ro.img", original);
    auto disk = open_image(path, false);
    ASSERT_TRUE(disk);
    Session s(disk);
    auto& c = *s.client;
    auto junk = random_bytes(65536, 4);
    std::uint64_t h = 0;
    std::uint64_t writes = 0;
    // 1 MiB in steps of 128 KiB makes eight rounds, each a write, a flush, a trim and a read of
    // the same area.
    for (std::uint64_t off = 0; off < original.size(); off += 131072) {
        ++h;
        // A round uses four handles, so the writes carry 1, 5, 9 and so on, and h & 1 sets FUA on
        // them.
        ASSERT_TRUE(c.send(kWrite, h, off, 65536, junk, static_cast<std::uint16_t>(h & 1)));
        // Error 1 is EPERM. The flush reply that follows also shows that the refused write's 65536
        // bytes were taken off the stream.
        EXPECT_EQ(c.reply()->error, 1u);
        ++writes;
        ASSERT_TRUE(c.send(kFlush, ++h, 0, 0));
        EXPECT_EQ(c.reply()->error, 0u);
        ASSERT_TRUE(c.send(kTrim, ++h, off, 65536));
        EXPECT_EQ(c.reply()->error, 1u);
        ASSERT_TRUE(c.send(kRead, ++h, off, 65536));
        auto r = c.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->error, 0u);
        EXPECT_TRUE(std::equal(r->data.begin(), r->data.end(), original.begin() + static_cast<long>(off)));
    }
    ASSERT_TRUE(c.send(kDisconnect, ++h, 0, 0));
    auto result = s.finish();
    EXPECT_EQ(result.end_reason, "guest disconnected");
    // Eight writes and eight trims were refused, but the trims do not show in errors. A refusal is
    // not a disk failure either: first_error stays empty and write_failures stays 0.
    EXPECT_EQ(result.stats.writes, writes);
    EXPECT_EQ(result.stats.errors, writes);  // refused writes only; flushes succeed
    EXPECT_EQ(result.stats.flushes, writes);
    EXPECT_EQ(result.stats.bytes_written, 0u);
    EXPECT_EQ(result.stats.first_error, "");
    EXPECT_EQ(disk->write_failures.load(), 0u);
    EXPECT_EQ(file_bytes(path), original);
}

TEST_F(BlockServerTest, AnImageAnswersAsItsDiskDidWhereItsImagingMapMarksUnreadAreas) {
    auto original = random_bytes(65536, 6);
    // The file holds ordinary bytes everywhere, so an error for an unread area can come only from
    // the map beside it.
    auto path = image("Disk-image.img", original);
    std::ofstream(host.path() / "Disk-image.map") << "# Mapfile\n0x0000A000 - 2\n"
                                                     "0x00000000 0x00002000 +\n"
                                                     "0x00002000 0x00001000 -\n"
                                                     "0x00003000 0x00007000 +\n"
                                                     "0x0000A000 0x00006000 ?\n";
    // The map has to be written before this open; the second half of the test shows that opening
    // is where it is read.
    auto disk = open_image(path, false);
    ASSERT_TRUE(disk);
    Session s(disk);
    auto& c = *s.client;
    // In decimal, the map marks 8192 to 12288 with - and 40960 to 65536 with ?, and both must
    // fail. The two good reads end exactly on a boundary: 0 + 8192 and 12288 + 28672 = 40960. The
    // read 4096 + 4608 ends at 8704, so 512 bad bytes are enough to fail the whole request.
    const struct {
        std::uint64_t offset;
        std::uint32_t length;
        std::uint32_t error;
    } reads[] = {
        {0, 8192, 0},      {4096, 4608, 5},  {8192, 512, 5}, {12288 - 512, 512, 5},
        {12288, 28672, 0}, {36864, 8192, 5}, {0, 65536, 5},  {61440, 4096, 5},
    };
    std::uint64_t h = 0;
    for (const auto& read : reads) {
        ASSERT_TRUE(c.send(kRead, ++h, read.offset, read.length));
        auto r = c.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->error, read.error) << read.offset << "+" << read.length;
        if (read.error == 0) {
            EXPECT_TRUE(std::equal(r->data.begin(), r->data.end(),
                                   original.begin() + static_cast<long>(read.offset)));
        }
    }
    ASSERT_TRUE(c.send(kDisconnect, ++h, 0, 0));
    auto result = s.finish();
    EXPECT_EQ(result.stats.errors, 6u);
    // 1117 is ERROR_IO_DEVICE in Windows; the client sees it as error 5.
    EXPECT_EQ(result.stats.first_error, "read 4096 +4608: Windows error 1117");
    EXPECT_EQ(file_bytes(path), original);

    // A map that does not read whole tells nothing sure: the image is not served as if whole.
    std::ofstream(host.path() / "Disk-image.map") << "0 + 1\n0 0x8000 +\n";
    // This map stops at 0x8000 = 32768, half of the image. The call goes to open_raw_disk directly
    // because open_image would count the failure as a test error.
    auto torn = open_raw_disk(path.string(), false, false, false);
    ASSERT_FALSE(torn);
    EXPECT_EQ(std::get<Failed>(torn.error()).text,
              "cannot serve " + path.string() + ": the imaging map " +
                  (host.path() / "Disk-image.map").string() +
                  " does not read: it covers 32768 bytes of an image of 65536");
}

TEST_F(BlockServerTest, BadInputEndsTheConnectionWithoutAReply) {
    auto disk = open_image(image("d.img", random_bytes(65536, 5)), true);
    ASSERT_TRUE(disk);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string reason;
    };
    // Builds a request header alone, with handle 7 and offset 0; the default magic is the
    // protocol's request magic.
    auto header = [](std::uint16_t type, std::uint32_t length, std::uint32_t magic = 0x25609513) {
        return NbdTestClient::request(type, 7, 0, length, 0, magic);
    };
    // Announces 4096 bytes of write data but is followed by only 100, zeros added by the resize.
    auto short_write = header(kWrite, 4096);
    short_write.resize(short_write.size() + 100);
    // 67,108,865 is one byte more than 64 MiB. The cut header has ten bytes, too few for a
    // request, so it ends as a closed connection and its magic is not judged; it gives the same
    // reason as a close between requests.
    const Case cases[] = {
        {"bad magic", header(kRead, 512, 0x11223344), "bad request magic 0x11223344"},
        {"huge read", header(kRead, 67'108'865), "request of 67108865 bytes"},
        {"huge write", header(kWrite, 67'108'865), "request of 67108865 bytes"},
        {"cut write data", short_write,
         "connection closed while receiving write data (failed to fill whole buffer)"},
        {"cut header", std::vector<std::uint8_t>(10, 0x25),
         "connection closed (failed to fill whole buffer)"},
        {"closed between requests", {}, "connection closed (failed to fill whole buffer)"},
    };
    for (const auto& cs : cases) {
        Session s(disk);
        // Afterwards only the write side is shut: the server meets the end of the stream where it
        // wants more bytes, while the client can still read and so notice an unwanted reply.
        ASSERT_TRUE(s.client->send_raw(cs.bytes));
        ::shutdown(s.client->fd(), SHUT_WR);
        auto result = s.finish();
        EXPECT_EQ(result.end_reason, cs.reason) << cs.name;
        EXPECT_TRUE(s.client->closed_by_server()) << cs.name;  // nothing was sent back
    }
}

// Reads of every shape, several in flight: large ones may go from the page cache straight into
// the socket, with their header or after it, and one that starts inside a page or does not fit
// that road goes the buffered way; every reply carries the image's bytes for its own request.
TEST_F(BlockServerTest, ReadsOfEveryShapeCarryTheImagesBytes) {
    constexpr std::uint32_t kMiB = 1 << 20;
    auto original = random_bytes(4 * kMiB, 8);
    auto disk = open_image(image("shapes.img", original), false);
    ASSERT_TRUE(disk);
    // By the rules of fits(), with a 2 MiB pipe: 2 MiB from offset 0 fills it with no room for the
    // header; 2 MiB - 4096 from 4096 leaves just the page the header needs; the same length from
    // 512 spends that page on its partial start; 2 MiB from 512 does not fit. 65536 - 512 is below
    // the smallest spliced read.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> reads{
        {0, kMiB},          {512, kMiB},          {3 * kMiB, kMiB},        {4096 + 512, 65536},
        {8192, 65536 - 512}, {512, 2 * kMiB},     {kMiB - 4096, kMiB + 8192}, {0, 4 * kMiB},
        {4 * kMiB - 512, 512}, {12288, kMiB - 4096},
        // Around a full pipe, where the reply header does and does not find room beside the data.
        {0, 2 * kMiB},      {4096, 2 * kMiB - 4096}, {512, 2 * kMiB - 4096}, {kMiB, 2 * kMiB - 8192},
    };
    std::mt19937 gen(9);
    for (int i = 0; i < 30; ++i) {
        // Lengths run from 512 bytes to 2 MiB in whole sectors. The + 1 in the offset's range lets
        // a read end exactly at the end of the image: for 2 MiB the highest offset is 4096 * 512 =
        // 2 MiB.
        const std::uint32_t length = 512 * (1 + gen() % 4096);
        reads.emplace_back(512 * (gen() % ((original.size() - length) / 512 + 1)), length);
    }
    Session s(disk);
    auto& c = *s.client;
    constexpr std::size_t kInFlight = 4;
    std::uint64_t bytes = 0;
    // Sends until four requests are unanswered, then takes one reply before sending again; once
    // all are sent it only reads. Replies may come in any order, so the handle is the index into
    // reads.
    for (std::size_t sent = 0, answered = 0; answered < reads.size();) {
        if (sent < reads.size() && sent - answered < kInFlight) {
            ASSERT_TRUE(c.send(kRead, sent, reads[sent].first, reads[sent].second));
            ++sent;
            continue;
        }
        auto r = c.reply();
        ASSERT_TRUE(r);
        ++answered;
        // Stops the test before a wrong handle is used as an index.
        ASSERT_LT(r->handle, reads.size());
        const auto [offset, length] = reads[r->handle];
        EXPECT_EQ(r->error, 0u) << offset << "+" << length;
        // An ASSERT because the comparison below walks the original for as many bytes as the reply
        // holds, and a longer reply would run past its end.
        ASSERT_EQ(r->data.size(), length);
        EXPECT_TRUE(std::equal(r->data.begin(), r->data.end(), original.begin() + static_cast<long>(offset)))
            << offset << "+" << length;
        bytes += length;
    }
    ASSERT_TRUE(c.send(kDisconnect, 999, 0, 0));
    auto result = s.finish();
    EXPECT_EQ(result.end_reason, "guest disconnected");
    // A read that tried the pipe and was then served the buffered way must count once;
    // serve_read_spliced adds to the stats only after sending the whole reply.
    EXPECT_EQ(result.stats.reads, reads.size());
    EXPECT_EQ(result.stats.bytes_read, bytes);
    EXPECT_EQ(result.stats.errors, 0u);
}

TEST_F(BlockServerTest, LargestRequestIsServed) {
    // The image is exactly as long as the largest request, so one read covers it from end to end.
    auto disk = open_image(sparse_image("big.img", kNbdMaxRequestBytes), true);
    ASSERT_TRUE(disk);
    Session s(disk);
    ASSERT_TRUE(s.client->send(kRead, 1, 0, kNbdMaxRequestBytes));
    auto r = s.client->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 0u);
    EXPECT_EQ(r->data.size(), kNbdMaxRequestBytes);
}

TEST_F(BlockServerTest, FlushAndDisconnectWaitForEarlierJobs) {
    auto disk = open_image(sparse_image("q.img", 16 << 20), true);
    ASSERT_TRUE(disk);
    Session s(disk);
    auto& c = *s.client;
    // All reads and the flush are sent before any reply is taken, so the flush arrives while reads
    // may still be queued or running.
    for (std::uint64_t i = 0; i < 12; ++i) ASSERT_TRUE(c.send(kRead, i, i << 20, 1 << 20));
    ASSERT_TRUE(c.send(kFlush, 100, 0, 0));
    for (int i = 0; i < 12; ++i) {
        auto r = c.reply();
        ASSERT_TRUE(r);
        EXPECT_NE(r->handle, 100u) << "flush answered before reply " << i;
        EXPECT_EQ(r->error, 0u);
    }
    // The thirteenth reply: the flush may be answered only after all twelve reads.
    EXPECT_EQ(c.reply()->handle, 100u);

    auto data = random_bytes(256 << 10, 6);
    for (std::uint64_t i = 0; i < 12; ++i) ASSERT_TRUE(c.send(kWrite, 200 + i, i << 20, 256 << 10, data));
    // Sent before any write reply is read. The twelve writes queued ahead of it must still be
    // carried out and answered.
    ASSERT_TRUE(c.send(kDisconnect, 300, 0, 0));
    // A set, so a reply sent twice for one write leaves fewer than twelve handles.
    std::set<std::uint64_t> answered;
    for (int i = 0; i < 12; ++i) {
        auto r = c.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->error, 0u);
        answered.insert(r->handle);
    }
    EXPECT_EQ(answered.size(), 12u);
    EXPECT_EQ(s.finish().end_reason, "guest disconnected");
    EXPECT_TRUE(c.closed_by_server());
}

TEST_F(BlockServerTest, ClientVanishingWithRequestsInFlight) {
    auto disk = open_image(sparse_image("v.img", 64 << 20), true);
    ASSERT_TRUE(disk);
    // Round 2: the client goes once the replies it does not read fill the socket, so the server
    // is in the middle of sending one when its peer disappears.
    for (int round = 0; round < 3; ++round) {
        // Round 0 leaves with reads outstanding, round 1 with writes, round 2 with read replies
        // piling up unread. The 48 requests of 1 MiB lie within the 64 MiB image, so none fails
        // for its range.
        Session s(disk);
        auto data = random_bytes(1 << 20, 7);
        for (std::uint64_t i = 0; i < 48; ++i) {
            if (round != 1) ASSERT_TRUE(s.client->send(kRead, i, i << 20, 1 << 20));
            else ASSERT_TRUE(s.client->send(kWrite, i, i << 20, 1 << 20, data));
        }
        if (round == 2) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            int held = 0;
            // Waits until 2 MiB of replies lie unread at the client. The time limit turns a
            // stalled server into a failed EXPECT rather than a hang.
            while ((::ioctl(s.client->fd(), FIONREAD, &held) != 0 || held < (2 << 20)) &&
                   std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_GE(held, 2 << 20);
        }
        s.client->close();
        auto reason = s.finish().end_reason;
        // Either the reading or the sending side may notice the loss first, so both reasons are
        // right. A SIGPIPE let through while sending would end the whole test process.
        EXPECT_TRUE(reason.starts_with("connection closed") || reason == "sending a reply failed")
            << reason;
    }
}

TEST_F(BlockServerTest, ConnectionThreadRecordsTheConnectionAndLogsASummary) {
    auto disk = open_image(sparse_image("t.img", 1 << 20), false);
    ASSERT_TRUE(disk);
    GUID vm = random_guid();
    // The listening socket gets a path in this directory, which must exist before hvsock_listen.
    fs::create_directories(vsock_socket_path(format_guid(vm), 10809).parent_path());
    auto listening = hvsock_listen(vm, vsock_service_id(10809));
    ASSERT_TRUE(listening);
    // Shared with the server thread, so the test can close the listener later while the thread's
    // copy still points at it.
    auto listener = std::make_shared<HvSocket>(std::move(*listening));
    auto slot = std::make_shared<NbdConnectionSlot>();
    auto log = open_engine_log(host.path() / "data", false);
    std::thread server(nbd_connection_thread, "Drive d1", listener, slot, disk, log);

    auto conn = hvsock_connect(vm, vsock_service_id(10809), 1000);
    ASSERT_TRUE(conn);
    NbdTestClient c(conn->native_fd());
    ASSERT_TRUE(c.send(kRead, 1, 0, 4096));
    // Waiting for a reply makes sure the connection was accepted and is being served before the
    // slot is looked at.
    ASSERT_EQ(c.reply()->error, 0u);
    {
        // The slot is shared with the server thread, so its connection is touched only under its
        // lock.
        std::lock_guard g(slot->lock);
        ASSERT_TRUE(slot->connection);
        slot->connection->shutdown();  // the owner stops the export
    }
    // The summary is written as the thread ends, so the log is read only after the join.
    server.join();
    std::ifstream in(host.path() / "data" / "engine.log");
    std::string line;
    std::getline(in, line);
    // The 4096 bytes read show as 0 MiB. The line ends in CR LF; getline removes only the LF,
    // which is why the expected text ends in \r.
    EXPECT_NE(line.find("] Drive d1: NBD ended after 0 s (connection closed (failed to fill whole "
                        "buffer)): read 0 MiB in 1 requests, wrote 0 MiB in 0, 0 flushes, 0 "
                        "errors, 0.0 s in disk I/O, 0 Windows volume(s) locked\r"),
              std::string::npos)
        << line;
    c.close();
    (void)conn->native_fd();

    // A listener closed before anyone connected ends the thread without a line.
    listener->close();
    std::thread idle(nbd_connection_thread, "Drive d2", listener, slot, disk, log);
    idle.join();
    // The stream still stands after the first line, so reaching the end here means the second
    // thread added nothing.
    std::getline(in, line);
    EXPECT_TRUE(in.eof());
}

// A loop device stands for a physical drive: unbuffered I/O and the sector-size rules.
TEST_F(BlockServerTest, ServesALoopDeviceAsAPhysicalDrive) {
    if (::geteuid() != 0 || ::access("/dev/loop-control", F_OK) != 0)
        GTEST_SKIP() << "needs root and loop devices";
    auto backing = sparse_image("loop.img", 4 << 20);
    // A killed earlier owner of the device may have left its read-only mark on it.
    std::string cmd = "l=$(losetup --find --show " + backing.string() + " 2>/dev/null) && { blockdev --setrw \"$l\"; echo \"$l\"; }";
    // The device's name is printed only if losetup succeeded; empty output therefore means that no
    // loop device was to be had, and the test is skipped.
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char dev[64] = {};
    bool got = std::fgets(dev, sizeof dev, p) != nullptr;
    ::pclose(p);
    if (!got) GTEST_SKIP() << "no free loop device";
    std::string device(dev);
    while (!device.empty() && device.back() == '\n') device.pop_back();
    // Declared before the disk is opened, so it is destroyed after it: the loop device is detached
    // on any way out of the test, a failed ASSERT included.
    struct Detach {
        std::string d;
        ~Detach() { (void)std::system(("losetup -d " + d + " 2>/dev/null").c_str()); }
    } detach{device};

    fs::create_directories(listed_disks_dir());
    // Drive number 7 is looked up as the entry disk7 in this directory, so the link makes the loop
    // device PhysicalDrive7.
    fs::create_symlink(device, listed_disks_dir() / "disk7");
    auto opened = open_raw_disk("\\\\.\\PhysicalDrive7", true, false, false);
    ASSERT_TRUE(opened);
    auto disk = *opened;
    EXPECT_TRUE(disk->physical);
    EXPECT_EQ(disk->size, 4u << 20);
    {
        // The inner block ends the Session's share of the disk before the last two are dropped
        // below.
        Session s(disk);
        auto& c = *s.client;
        auto data = random_bytes(8192, 8);
        // Offset and length are multiples of 4096, which suits unbuffered I/O with sectors of 512
        // or 4096 bytes.
        ASSERT_TRUE(c.send(kWrite, 1, 4096, 8192, data, 1));
        EXPECT_EQ(c.reply()->error, 0u);
        ASSERT_TRUE(c.send(kRead, 2, 4096, 8192));
        auto r = c.reply();
        EXPECT_EQ(r->error, 0u);
        EXPECT_EQ(r->data, data);
        ASSERT_TRUE(c.send(kRead, 3, 100, 100));  // not whole sectors: the device refuses
        EXPECT_EQ(c.reply()->error, 5u);
        ASSERT_TRUE(c.send(kFlush, 4, 0, 0));
        EXPECT_EQ(c.reply()->error, 0u);
        ASSERT_TRUE(c.send(kDisconnect, 5, 0, 0));
        auto result = s.finish();
        EXPECT_EQ(result.end_reason, "guest disconnected");
        // Only the start is compared; which Windows error the refusal maps to is left open.
        EXPECT_TRUE(result.stats.first_error.starts_with("read 100 +100: Windows error "))
            << result.stats.first_error;
    }
    // disk and opened each hold a share, so both must go before the device is closed and can be
    // detached.
    disk.reset();
    opened = {};
}

}  // namespace
}  // namespace qvwin
