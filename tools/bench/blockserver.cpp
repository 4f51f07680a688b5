// Sequential 1 MiB reads and random 4 KiB reads at queue depth 8 from an image on tmpfs:
// through the block server (over the Hyper-V socket stand-in), through nbdkit's file
// plugin on a Unix socket (same transmission phase after a newstyle handshake), and with
// a plain pread loop, the limit.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qvproto/byte_order.hpp"
#include "qvwin/blockserver/block_server.hpp"
#include "qvwin/base/guid.hpp"
#include "qvwin/base/host_paths.hpp"
#include "tools/bench/bench_table.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 256 MiB, written in full by make_image. It is a whole multiple of both read sizes, giving 256
// blocks of 1 MiB or 65,536 blocks of 4 KiB, so a block-aligned read never runs past the end.
constexpr std::uint64_t kImageSize = 256ull << 20;
constexpr int kQueueDepth = 8;

fs::path g_dir;
fs::path g_image;

struct Measured {
    double bytes_per_s = 0;
    double ops_per_s = 0;
};
// Results by short name, such as "bs_seq". The benchmark library may call a function several times
// while it looks for an iteration count; each call overwrites its entry, so print_ratio sees the
// last run.
std::map<std::string, Measured> g_results;

using qvproto::get_be;
using qvproto::put_be;

// Sends exactly n bytes, going on after a short send. MSG_NOSIGNAL turns a peer that has gone away
// into a false return instead of a SIGPIPE that would end the whole benchmark.
bool send_all(int fd, const void* data, std::size_t n) {
    auto p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}
// Fills exactly n bytes or returns false. MSG_WAITALL can still return fewer, hence the loop. A
// peer that closes gives 0 and counts as failure, even when part of the data has arrived.
bool recv_all(int fd, void* data, std::size_t n) {
    auto p = static_cast<std::uint8_t*>(data);
    while (n > 0) {
        ssize_t k = ::recv(fd, p, n, MSG_WAITALL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Returns a connected descriptor that the caller must close, or -1. The address is zeroed first,
// so copying at most one byte less than the field leaves the path terminated.
int connect_path(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Where the next read goes: sequential 1 MiB or random 4 KiB blocks.
struct Pattern {
    std::uint32_t length;
    bool random;
    // The fixed seed gives each new Pattern the same random offsets, so the block server, nbdkit
    // and pread are asked for the same sequence of blocks.
    std::mt19937_64 gen{42};
    std::uint64_t next_seq = 0;
    std::uint64_t next() {
        std::uint64_t blocks = kImageSize / length;
        // Both cases wrap within the image. With 1 MiB reads the 257th sequential read starts
        // again at offset 0; with 4 KiB reads a random block 3 becomes offset 12,288.
        std::uint64_t block = random ? gen() % blocks : next_seq++ % blocks;
        return block * length;
    }
};

// Keeps kQueueDepth reads in flight on a connection in the transmission phase.
void run_reads(benchmark::State& state, int fd, std::uint32_t length, bool random,
               const std::string& name) {
    Pattern pattern{length, random};
    std::vector<std::uint8_t> data(length);
    std::uint8_t req[28];
    // Builds a 28-byte NBD request in big-endian order: magic (4), flags (2), type (2, where 0 is
    // read), handle (8), offset (8), length (4). The buffer can be reused because send_all returns
    // only once the bytes are handed to the socket.
    auto send_read = [&](std::uint64_t handle) {
        put_be(req, 0x25609513, 4);
        put_be(req + 4, 0, 2);
        put_be(req + 6, 0, 2);
        put_be(req + 8, handle, 8);
        put_be(req + 16, pattern.next(), 8);
        put_be(req + 24, length, 4);
        return send_all(fd, req, sizeof req);
    };
    std::uint64_t handle = 0;
    // Fills the queue before the clock starts. From then on each reply received is followed by one
    // new request, which holds the depth at kQueueDepth.
    for (int i = 0; i < kQueueDepth; ++i) send_read(++handle);
    std::uint64_t done = 0;
    auto t0 = Clock::now();
    for (auto _ : state) {
        std::uint8_t reply[16];
        // A simple reply is 16 bytes: magic, a 4-byte error at offset 4, then the handle. Replies
        // are not matched by handle: all reads have the same length and land in the same buffer,
        // so their order does not matter.
        if (!recv_all(fd, reply, sizeof reply) || get_be(reply + 4, 4) != 0 ||
            !recv_all(fd, data.data(), length)) {
            state.SkipWithError("read failed");
            break;
        }
        ++done;
        send_read(++handle);
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The loop sends one request for each reply, so the first eight are still owed at its end: 100
    // iterations mean 108 requests, 100 replies counted and 8 read here. Left unread, they could
    // hold up the server's sending before it gets to the disconnect request.
    for (int i = 0; i < kQueueDepth; ++i) {  // drain what is still in flight
        std::uint8_t reply[16];
        if (!recv_all(fd, reply, sizeof reply) || !recv_all(fd, data.data(), length)) break;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(done * length));
    state.SetItemsProcessed(static_cast<std::int64_t>(done));
    g_results[name] = {static_cast<double>(done * length) / secs, static_cast<double>(done) / secs};
}

// Type 2 is the NBD disconnect request. It has no reply, so nothing is read after it; the fields
// not set here stay zero.
void send_disconnect(int fd) {
    std::uint8_t req[28] = {};
    put_be(req, 0x25609513, 4);
    put_be(req + 6, 2, 2);
    send_all(fd, req, sizeof req);
}

void BM_BlockServer(benchmark::State& state, std::uint32_t length, bool random, std::string name) {
    auto opened = qvwin::open_raw_disk(g_image.string(), false, false, false);
    if (!opened) {
        state.SkipWithError("cannot open the image");
        return;
    }
    // A new id for each call gives every run its own socket path, as the library can call this
    // function more than once in a process.
    qvwin::GUID vm = qvwin::random_guid();
    auto service = qvwin::vsock_service_id(10809);
    std::error_code ec;
    fs::create_directories(qvwin::vsock_socket_path(qvwin::format_guid(vm), 10809).parent_path(), ec);
    auto listening = qvwin::hvsock_listen(vm, service);
    if (!listening) {
        state.SkipWithError("cannot listen");
        return;
    }
    // Shared because both the server thread and this function hold the listener: the thread serves
    // on it, and this function closes it when the connection fails.
    auto listener = std::make_shared<qvwin::HvSocket>(std::move(*listening));
    auto slot = std::make_shared<qvwin::NbdConnectionSlot>();
    auto log = qvwin::open_engine_log(g_dir / "log", false);
    std::thread server(qvwin::nbd_connection_thread, "bench", listener, slot, *opened, log);
    auto conn = qvwin::hvsock_connect(vm, service, 1000);
    if (conn) {
        run_reads(state, conn->native_fd(), length, random, name);
        send_disconnect(conn->native_fd());
    } else {
        state.SkipWithError("cannot connect");
        // No client will come, so the listener is closed before the join below, which would
        // otherwise wait on a thread still expecting one.
        listener->close();
    }
    // Needed on both paths: destroying a std::thread that is still joinable terminates the
    // program.
    server.join();
}

// Sequential 1 MiB reads through the block server and with pread, in turns of 256 reads (the image once) each
// for `length` of time, so both see the same load: the machine is shared and a pread loop's rate
// alone moves by half between seconds. Rates in bytes per second; zeros when the server failed.
std::pair<double, double> sequential_in_turns(std::chrono::seconds length) {
    constexpr std::uint32_t kLength = 1 << 20;
    constexpr int kTurn = 256;
    auto opened = qvwin::open_raw_disk(g_image.string(), false, false, false);
    if (!opened) return {0, 0};
    qvwin::GUID vm = qvwin::random_guid();
    auto service = qvwin::vsock_service_id(10809);
    std::error_code ec;
    fs::create_directories(qvwin::vsock_socket_path(qvwin::format_guid(vm), 10809).parent_path(), ec);
    auto listening = qvwin::hvsock_listen(vm, service);
    if (!listening) return {0, 0};
    auto listener = std::make_shared<qvwin::HvSocket>(std::move(*listening));
    auto slot = std::make_shared<qvwin::NbdConnectionSlot>();
    auto log = qvwin::open_engine_log(g_dir / "log", false);
    std::thread server(qvwin::nbd_connection_thread, "bench", listener, slot, *opened, log);
    auto conn = qvwin::hvsock_connect(vm, service, 1000);
    if (!conn) {
        listener->close();
        server.join();
        return {0, 0};
    }
    const int fd = conn->native_fd();
    const int file = ::open(g_image.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> data(kLength);
    // Separate positions for the two sides. A turn of 256 reads of 1 MiB moves each exactly once
    // through the image, so every turn starts at offset 0 for both.
    Pattern served{kLength, false}, read{kLength, false};
    std::uint64_t handle = 0;
    auto send_read = [&] {
        std::uint8_t req[28];
        put_be(req, 0x25609513, 4);
        put_be(req + 4, 0, 2);
        put_be(req + 6, 0, 2);
        put_be(req + 8, ++handle, 8);
        put_be(req + 16, served.next(), 8);
        put_be(req + 24, kLength, 4);
        return send_all(fd, req, sizeof req);
    };
    auto receive = [&] {
        std::uint8_t reply[16];
        return recv_all(fd, reply, sizeof reply) && get_be(reply + 4, 4) == 0 && recv_all(fd, data.data(), kLength);
    };
    Clock::duration server_time{}, pread_time{};
    std::uint64_t server_reads = 0, preads = 0;
    // When the image cannot be opened the loop is skipped, but the disconnect and the join below
    // still happen.
    bool ok = file >= 0;
    const auto end = Clock::now() + length;
    // The time is checked only between turns, so the last turn is finished and both sides have
    // made the same number of reads.
    while (ok && Clock::now() < end) {
        auto t0 = Clock::now();
        for (int i = 0; i < kQueueDepth && ok; ++i) ok = send_read();
        for (int i = 0; i < kTurn && ok; ++i) {
            // Stops refilling near the end of a turn, so that nothing is in flight while pread is
            // timed. Eight requests go out first and i = 0 to 247 send one more each, 256 in all;
            // the last eight passes only receive. The server's time therefore includes filling and
            // emptying the queue.
            ok = receive() && (i + kQueueDepth >= kTurn || send_read());
            ++server_reads;
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kTurn && ok; ++i) {
            // A short read counts as a failure, just like -1.
            ok = ::pread(file, data.data(), kLength, static_cast<off_t>(read.next())) == kLength;
            benchmark::DoNotOptimize(data.data());
            ++preads;
        }
        server_time += t1 - t0;
        pread_time += Clock::now() - t1;
    }
    if (file >= 0) ::close(file);
    send_disconnect(fd);
    server.join();
    if (!ok) return {0, 0};
    auto rate = [](std::uint64_t reads, Clock::duration time) {
        return static_cast<double>(reads * kLength) / std::chrono::duration<double>(time).count();
    };
    return {rate(server_reads, server_time), rate(preads, pread_time)};
}

pid_t g_nbdkit = -1;
fs::path g_nbdkit_socket;

bool start_nbdkit() {
    g_nbdkit_socket = g_dir / "nbdkit.sock";
    // The child becomes nbdkit through exec. The -f option keeps it in the foreground, so this pid
    // remains the server's and main can stop it and wait for it.
    g_nbdkit = ::fork();
    if (g_nbdkit == 0) {
        std::string file = "file=" + g_image.string();
        ::execlp("nbdkit", "nbdkit", "-r", "-f", "-U", g_nbdkit_socket.c_str(), "file",
                 file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The socket appears only once nbdkit is up, so it is tried every 10 ms, for about 5 seconds
    // in all. The connection that succeeds is only a probe; nbdkit_connect opens its own.
    for (int i = 0; i < 500; ++i) {
        int fd = connect_path(g_nbdkit_socket);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Fixed newstyle handshake with the export name option; the transmission phase follows.
int nbdkit_connect() {
    int fd = connect_path(g_nbdkit_socket);
    if (fd < 0) return -1;
    // The greeting is 18 bytes: two 8-byte magics and 2 bytes of flags.
    std::uint8_t hello[18];
    if (!recv_all(fd, hello, sizeof hello) || std::memcmp(hello, "NBDMAGIC", 8) != 0 ||
        get_be(hello + 8, 8) != 0x49484156454F5054ull) {
        ::close(fd);
        return -1;
    }
    std::uint16_t server_flags = static_cast<std::uint16_t>(get_be(hello + 16, 2));
    // Bit 1 is the server's offer to leave out the padding after the export's details. It takes
    // effect only if the client sets the same bit in its own flags, as done below; bit 0 there
    // accepts the fixed newstyle handshake.
    bool no_zeroes = (server_flags & 2) != 0;
    std::uint8_t out[4 + 16];
    put_be(out, 1u | (no_zeroes ? 2u : 0u), 4);
    put_be(out + 4, 0x49484156454F5054ull, 8);
    put_be(out + 12, 1, 4);  // NBD_OPT_EXPORT_NAME
    put_be(out + 16, 0, 4);  // the default export
    if (!send_all(fd, out, sizeof out)) {
        ::close(fd);
        return -1;
    }
    // This option is answered directly with the size (8 bytes) and flags (2), then 124 zero bytes
    // unless both sides agreed to drop them. Exactly 10 or 134 bytes must be taken, or the padding
    // would be read as the first read's reply.
    std::uint8_t info[10 + 124];
    if (!recv_all(fd, info, no_zeroes ? 10 : sizeof info)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void BM_Nbdkit(benchmark::State& state, std::uint32_t length, bool random, std::string name) {
    int fd = nbdkit_connect();
    if (fd < 0) {
        state.SkipWithError("nbdkit is not serving");
        return;
    }
    run_reads(state, fd, length, random, name);
    send_disconnect(fd);
    ::close(fd);
}

// One read at a time on the calling thread, with no socket and no queue, also for the random
// pattern that the servers get at depth 8. If the open failed, the first pread fails too and the
// benchmark is reported as skipped.
void BM_Pread(benchmark::State& state, std::uint32_t length, bool random, std::string name) {
    int fd = ::open(g_image.c_str(), O_RDONLY | O_CLOEXEC);
    Pattern pattern{length, random};
    std::vector<std::uint8_t> data(length);
    std::uint64_t done = 0;
    auto t0 = Clock::now();
    for (auto _ : state) {
        if (::pread(fd, data.data(), length, static_cast<off_t>(pattern.next())) != length) {
            state.SkipWithError("pread failed");
            break;
        }
        benchmark::DoNotOptimize(data.data());
        ++done;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(done * length));
    state.SetItemsProcessed(static_cast<std::int64_t>(done));
    g_results[name] = {static_cast<double>(done * length) / secs, static_cast<double>(done) / secs};
}

bool make_image() {
    // An array rather than a pointer to a literal, as mkdtemp writes the chosen name into it.
    char tmpl[] = "/dev/shm/kv-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    g_dir = tmpl;
    g_image = g_dir / "disk.img";
    ::setenv("KESTRELVANE_HOST_ROOT", (g_dir / "host").c_str(), 1);
    int fd = ::open(g_image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<std::uint8_t> chunk(1 << 20);
    // Every block is written with pseudorandom data, so the image has no holes; the fixed seed
    // makes its contents the same each time.
    std::mt19937_64 gen(7);
    for (std::uint64_t off = 0; off < kImageSize; off += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); i += 8) {
            std::uint64_t v = gen();
            std::memcpy(chunk.data() + i, &v, 8);
        }
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// Prints ours divided by theirs, so above 1 means ours is faster. With bytes set the rates are in
// MiB/s, otherwise in operations per second.
void print_ratio(const char* what, const std::string& ours, const std::string& theirs,
                 bool bytes, double goal) {
    auto a = g_results.find(ours);
    auto b = g_results.find(theirs);
    // A benchmark that never stored a result, as when nbdkit did not start or a filter left it
    // out, gets no row.
    if (a == g_results.end() || b == g_results.end()) return;
    double x = bytes ? a->second.bytes_per_s / 1048576 : a->second.ops_per_s;
    double y = bytes ? b->second.bytes_per_s / 1048576 : b->second.ops_per_s;
    std::printf("%-44s %10.0f vs %10.0f %s  ratio %.2f\n", what, x, y, bytes ? "MiB/s" : "IOPS ",
                x / y);
    const std::string anchor = bench::printed("%s %.0f %s", theirs.c_str(), y, bytes ? "MiB/s" : "IOPS");
    // A goal of 0: a figure shown for the reader, with none of its own.
    if (goal > 0)
        bench::ratio_row(what, x / y, goal, anchor);
    else
        bench::table_row(what, bench::printed("%.2f", x / y), "", anchor, true);
}

}  // namespace

int main(int argc, char** argv) {
    if (!make_image()) {
        std::fprintf(stderr, "cannot make the image under /dev/shm\n");
        return 1;
    }
    // Must come after make_image, which sets the paths for both the socket and the served file.
    bool nbdkit = start_nbdkit();
    if (!nbdkit) std::fprintf(stderr, "nbdkit did not start; its rows are skipped\n");

    const std::uint32_t kSeq = 1 << 20, kRand = 4096;
    // The last argument is the key in g_results, which the print_ratio calls below must repeat
    // exactly. Real time is used because the serving is done in another thread or process, whose
    // work this thread's CPU time would miss.
    benchmark::RegisterBenchmark("seq_1MiB_qd8/blockserver", BM_BlockServer, kSeq, false, "bs_seq")
        ->UseRealTime()->MinTime(1.0);
    benchmark::RegisterBenchmark("seq_1MiB_qd8/nbdkit", BM_Nbdkit, kSeq, false, "kit_seq")
        ->UseRealTime()->MinTime(1.0);
    benchmark::RegisterBenchmark("seq_1MiB/pread_loop", BM_Pread, kSeq, false, "pread_seq")
        ->UseRealTime()->MinTime(1.0);
    benchmark::RegisterBenchmark("rand_4KiB_qd8/blockserver", BM_BlockServer, kRand, true, "bs_rand")
        ->UseRealTime()->MinTime(1.0);
    benchmark::RegisterBenchmark("rand_4KiB_qd8/nbdkit", BM_Nbdkit, kRand, true, "kit_rand")
        ->UseRealTime()->MinTime(1.0);
    benchmark::RegisterBenchmark("rand_4KiB/pread_loop", BM_Pread, kRand, true, "pread_rand")
        ->UseRealTime()->MinTime(1.0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nblock server ratios (want >= 1.00 against nbdkit, >= 0.80 of pread for 1 MiB read in turns):\n");
    print_ratio("seq 1 MiB QD8: block server / nbdkit", "bs_seq", "kit_seq", true, 1.0);
    print_ratio("seq 1 MiB QD8: block server / pread loop", "bs_seq", "pread_seq", true, 0.0);
    // The goal's figure: the two in turns, each beside the other.
    const auto [served, read] = sequential_in_turns(std::chrono::seconds(4));
    if (served > 0) {
        // The operation rates stay 0, as the row below reads only the byte rates.
        g_results["bs_seq_turns"] = {served, 0};
        g_results["pread_seq_turns"] = {read, 0};
        print_ratio("seq 1 MiB QD8 in turns: block server / pread", "bs_seq_turns", "pread_seq_turns", true, 0.8);
    } else {
        std::printf("seq 1 MiB QD8 in turns: the block server failed\n");
    }
    print_ratio("rand 4 KiB QD8: block server / nbdkit", "bs_rand", "kit_rand", false, 1.0);
    print_ratio("rand 4 KiB QD8: block server / pread loop", "bs_rand", "pread_rand", false, 0.0);

    // The check matters: a failed fork leaves -1, and kill with -1 signals every process this user
    // may signal. An nbdkit that started but never answered is stopped here too, and waited for
    // before its directory is removed.
    if (g_nbdkit > 0) {
        ::kill(g_nbdkit, SIGTERM);
        ::waitpid(g_nbdkit, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
