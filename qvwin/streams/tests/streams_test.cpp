/*
 * Runs the pipe and Hyper-V socket calls end to end under a temporary host root, where both kinds
 * of endpoint appear as socket files. A pipe test passes the listener from security_attributes to
 * create_pipe_instance, after which connect_pipe and accept_pipe_client yield the two ends of one
 * stream. TempHostRoot has to exist before any endpoint is opened, because names are resolved
 * beneath it. Where an error code is checked, it is the Windows or Winsock number, not errno.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "qvwin/streams/hvsock.hpp"
#include "qvwin/streams/pipes.hpp"
#include "qvwin/streams/pipe_client_identity.hpp"
#include "qvwin/base/system_helpers.hpp"
#include "qvwin/base/tests/test_support.hpp"

namespace qvwin {
namespace {

using namespace std::chrono_literals;
constexpr const char* kSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";
constexpr const char* kPipe = "\\\\.\\pipe\\KestrelvaneTest";

// The span borrows s and leaves out its terminating zero, so "ping" gives 4 bytes and matches a
// 4-byte read_exact on the other side.
std::span<const std::byte> bytes_of(const char* s) {
    return std::as_bytes(std::span(s, std::strlen(s)));
}

TEST(Pipes, ServeOneClientBothWays) {
    testing::TempHostRoot root;
    auto listener = security_attributes(kPipe, kSddl);
    ASSERT_TRUE(listener);
    // The same bits must reach the socket file checked below, since connecting to a Unix socket
    // takes write permission on its file.
    EXPECT_EQ(listener->mode, 0666u);
    auto instance = create_pipe_instance(*listener);
    ASSERT_TRUE(instance);
    EXPECT_EQ(std::filesystem::status(root.path() / "pipe" / "KestrelvaneTest").permissions(),
              std::filesystem::perms(0666));

    // The client connects before the server waits: still accepted.
    auto client = connect_pipe(kPipe, 0);
    ASSERT_TRUE(client);
    // The kernel has already queued the connection in the listen backlog, so one thread can
    // connect first and accept afterwards without blocking.
    auto server = accept_pipe_client(*instance);
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->flush_on_close);
    // Both ends live in this process, so the server sees our own pid; asked about the client end,
    // the same call gives nullopt.
    EXPECT_EQ(pipe_client_process_id(*server), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(pipe_client_process_id(*client), std::nullopt);

    ASSERT_TRUE(qvproto::write_all(*client, bytes_of("ping")));
    std::byte got[4];
    ASSERT_TRUE(qvproto::read_exact(*server, got));
    EXPECT_EQ(std::memcmp(got, "ping", 4), 0);

    // The client goes away: the server reads the end of the stream, and a write does not kill us.
    pipe_close(*client);
    // End of stream is a successful read of 0 bytes, not an error.
    auto n = pipe_read(*server, got);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    auto w = pipe_write(*server, bytes_of("late"));
    // The write may succeed or fail here; only the code of a failure is fixed.
    if (!w) {
        EXPECT_EQ(w.error().os_code, 232);
    }
    pipe_close(*server);
}

TEST(Pipes, FirstInstanceRule) {
    testing::TempHostRoot root;
    auto first = security_attributes(kPipe, kSddl);
    auto a = create_pipe_instance(*first);
    ASSERT_TRUE(a);
    auto second = security_attributes(kPipe, kSddl);
    // The second listener itself can be made; the refusal comes from create_pipe_instance, because
    // the first socket is still held.
    auto b = create_pipe_instance(*second);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().os_code, 5);
    EXPECT_EQ(b.error().to_string(), "Access is denied. (os error 5)");

    // A stale socket file of a dead server is replaced.
    first->socket.reset();
    *a = PipeInstance();
    // Listener and instance have both let go of the socket by now, so its file must be gone;
    // otherwise the raw bind below would fail.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto path = root.path() / "pipe" / "KestrelvaneTest";
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    // Closing a bound descriptor does not unlink its file, so the path is still occupied here
    // although nobody listens on it.
    auto third = security_attributes(kPipe, kSddl);
    EXPECT_TRUE(create_pipe_instance(*third));
}

TEST(Pipes, ConnectRetriesUntilTheLimit) {
    testing::TempHostRoot root;
    auto t0 = std::chrono::steady_clock::now();
    // A missing pipe is retried until the 300 ms have passed and then reports code 2; with a limit
    // of 0, as below, the call gives up at once.
    auto r = connect_pipe("\\\\.\\pipe\\Nobody", 300);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, 2);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1000ms);
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(connect_pipe("\\\\.\\pipe\\Nobody", 0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
    // As a path component, ".." would name the folder above the pipe folder, so it must be refused
    // as a pipe name.
    EXPECT_FALSE(connect_pipe("\\\\.\\pipe\\..", 0));
    EXPECT_FALSE(security_attributes(kPipe, "not sddl"));
}

TEST(Pipes, ShutdownWakesABlockedAcceptAndRead) {
    testing::TempHostRoot root;
    auto listener = security_attributes(kPipe, kSddl);
    auto instance = create_pipe_instance(*listener);
    ASSERT_TRUE(instance);
    // The pause lets the main thread block in accept first. If shutdown wins the race, the accept
    // still has to fail, so the result does not depend on timing.
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        instance->shutdown();
    });
    EXPECT_FALSE(accept_pipe_client(*instance));
    waker.join();

    auto l2 = security_attributes("\\\\.\\pipe\\Other", kSddl);
    auto i2 = create_pipe_instance(*l2);
    auto client = connect_pipe("\\\\.\\pipe\\Other", 0);
    auto server = accept_pipe_client(*i2);
    ASSERT_TRUE(server);
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        server->shutdown();
    });
    std::byte b[1];
    // A read woken by a shutdown of its own end looks just like a peer that left: success with 0
    // bytes.
    auto n = pipe_read(*server, b);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    closer.join();
}

TEST(Pipes, ImpersonationActsAsTheClientAndReverts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    testing::TempHostRoot root;
    // The child runs as another user and must be able to pass through the root folder to reach the
    // socket.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    auto listener = security_attributes(kPipe, kSddl);
    auto instance = create_pipe_instance(*listener);
    ASSERT_TRUE(instance);
    auto private_dir = root.path() / "root-only";
    std::filesystem::create_directory(private_dir);
    // Only the owner can write here, which makes the folder a probe for whose rights a thread is
    // using.
    std::filesystem::permissions(private_dir, std::filesystem::perms(0700));

    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Leaving through _exit keeps the child from running the parent's cleanup, and codes 2
        // and 3 tell the failed step.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto c = connect_pipe(kPipe, 2000);
        if (!c) ::_exit(3);
        std::byte b[1];
        (void)pipe_read(*c, b);  // wait until the server is done
        ::_exit(0);
    }
    // Should the child fail to connect, the accept must not wait for ever.
    std::thread watchdog([inst = *instance] {
        // The detached thread can outlive the test's locals, so it holds its own copy of the
        // instance.
        std::this_thread::sleep_for(5s);
        PipeInstance(inst).shutdown();
    });
    watchdog.detach();
    auto server = accept_pipe_client(*instance);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->peer());
    EXPECT_EQ(server->peer()->uid, 65534u);
    // A thread that already runs keeps the engine's own rights meanwhile.
    std::promise<void> go;
    // This thread must start before the impersonation, since a new Linux thread inherits its
    // creator's credentials. The promise then holds back its check until the main thread acts as
    // the client.
    std::thread other([&, ready = go.get_future()]() mutable {
        ready.wait();
        EXPECT_TRUE(check_writable(private_dir.string()));
    });
    {
        auto as_client = impersonate_pipe_client(*server);
        ASSERT_TRUE(as_client);
        auto w = check_writable(private_dir.string());
        EXPECT_FALSE(w);
        if (!w) {
            EXPECT_EQ(w.error().os_code, 5);
        }
        go.set_value();
        // Joining inside the scope guarantees that the other thread's check ran while the
        // impersonation was in force.
        other.join();
    }
    // The end of as_client's scope has given this thread its own rights back.
    EXPECT_TRUE(check_writable(private_dir.string()));
    // The child is blocked reading, and this close is what ends its read; waiting for the child
    // first would hang.
    pipe_close(*server);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    PipeConnection client_side;
    EXPECT_FALSE(impersonate_pipe_client(client_side));
}

TEST(Pipes, ProcessImagePath) {
    EXPECT_EQ(process_image_path(static_cast<std::uint32_t>(::getpid())),
              std::filesystem::read_symlink("/proc/self/exe").string());
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status;
    ::waitpid(child, &status, 0);
    // The child has been reaped, so its pid names no process and the lookup gives nullopt.
    EXPECT_EQ(process_image_path(static_cast<std::uint32_t>(child)), std::nullopt);
}

TEST(HvSockets, ServiceIdsAndAddress) {
    // The port becomes the first group in hex, 10809 being 0x2a39, while the other groups stay the
    // same.
    EXPECT_EQ(format_guid(vsock_service_id(10809)), "00002a39-facb-11e6-bd58-64006a7986d3");
    EXPECT_EQ(format_guid(vsock_service_id(4040)), "00000fc8-facb-11e6-bd58-64006a7986d3");
    auto vm = *parse_guid_hex("{12345678-9ABC-DEF0-1122-334455667788}");
    auto a = hvsock_address(vm, vsock_service_id(4040));
    EXPECT_EQ(a[0], 34);
    // The VM id starts at byte 4 and the service id at byte 20. Their leading fields are
    // little-endian, so 0x12345678 begins with 0x78 and 0x00000fc8 with 0xC8; the last eight bytes
    // keep their written order, which puts 0xBD at 20 + 8.
    EXPECT_EQ(a[4], 0x78);
    EXPECT_EQ(a[20], 0xC8);
    EXPECT_EQ(a[28], 0xBD);
}

TEST(HvSockets, ConnectAcceptExchangeAndTimeOut) {
    testing::TempHostRoot root;
    auto vm = random_guid();
    auto service = vsock_service_id(10809);
    // A VM that is not running has no folder to listen in, and listening makes none.
    EXPECT_FALSE(hvsock_listen(vm, service));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "vm" / format_guid(vm)));
    // Stands in for a running VM; listening adds only the socket file, named after the port in
    // decimal.
    std::filesystem::create_directories(root.path() / "vm" / format_guid(vm) / "vsock");
    auto listening = hvsock_listen(vm, service);
    ASSERT_TRUE(listening);
    EXPECT_TRUE(std::filesystem::exists(root.path() / "vm" / format_guid(vm) / "vsock" / "10809"));
    EXPECT_EQ(hvsock_listen(vm, service).error().os_code, 10048);

    auto client = hvsock_connect(vm, service, 1000);
    ASSERT_TRUE(client);
    auto server = hvsock_accept(*listening);
    ASSERT_TRUE(server);
    ASSERT_TRUE(qvproto::write_all(*client, bytes_of("hello")));
    std::byte got[5];
    auto exchanged = qvproto::read_exact(*server, got);
    ASSERT_TRUE(exchanged) << exchanged.error().to_string();

    set_socket_timeouts(*server, 100);
    // Nothing is left to read, so the 100 ms limit must end this call.
    auto t = hvsock_recv(*server, got);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().os_code, 10060);

    // Closing from another thread wakes a blocked receive.
    set_socket_timeouts(*server, 0);
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        server->shutdown();
    });
    auto n = hvsock_recv(*server, got);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    closer.join();

    // Sending to a peer that went away fails without a signal.
    server->close();
    std::vector<std::byte> big(1 << 20);
    bool failed = false;
    // Early sends may still succeed, so up to 8 MiB are tried, stopping at the first failure.
    for (int i = 0; i < 8 && !failed; ++i) failed = !hvsock_send(*client, big);
    EXPECT_TRUE(failed);

    listening->close();
    auto r = hvsock_accept(*listening);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "not connected");
    EXPECT_FALSE(std::filesystem::exists(root.path() / "vm" / format_guid(vm) / "vsock" / "10809"));
    // The socket file is gone rather than merely unanswered, yet the caller still sees a refused
    // connection.
    auto refused = hvsock_connect(vm, service, 100);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code, 10061);
}

}  // namespace
}  // namespace qvwin
