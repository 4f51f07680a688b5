// The engine program from the outside: its command line, and its pipe as apps speak to it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "engine/core/tests/engine_pipe_client.hpp"
#include "engine/core/tests/engine_process.hpp"
#include "qvwin/base/win_error.hpp"
#include "qvwin/service/service_shell.hpp"
#include "qvproto/engine_messages.hpp"

namespace engine::testing {
namespace {

using qvproto::StatusCode;
using qvproto::status_number;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDiskPipe = "\\\\.\\pipe\\KestrelvaneEngine";

qvwin::PipeConnection connect_engine() {
    auto conn = qvwin::connect_pipe(kDiskPipe, 10'000);
    EXPECT_TRUE(conn) << conn.error().to_string();
    return conn ? std::move(*conn) : qvwin::PipeConnection();
}

std::string text_of(const qvproto::JsonValue& value, std::string_view key) { return qvproto::get_text_or_empty(value, key); }

std::int64_t code_of(const qvproto::PipeFrame& reply) {
    auto code = qvproto::get_number(reply.value, "code");
    return code ? static_cast<std::int64_t>(*code) : -1;
}

void write_raw(qvwin::PipeConnection& conn, std::string_view bytes) {
    (void)qvproto::write_all(conn, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::string frame_bytes(std::uint32_t length, std::uint8_t kind, std::string_view body) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4);  // little-endian machine
    bytes.push_back(static_cast<char>(kind));
    bytes.append(body);
    return bytes;
}

bool ended_without_reply(qvwin::PipeConnection& conn) {
    std::byte b[1];
    auto n = conn.read_some(b);
    return !n || *n == 0;
}

TEST(EngineProgram, BadVerbsPrintTheUsageAndExit64) {
    TempHost host;
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {}, {"--help"}, {"-h"}, {"RUN"}, {"install-app"}, {"remove-app", "--rescue"}}) {
        auto done = run_to_end(KV_ENGINE_PROGRAM, arguments);
        EXPECT_EQ(done.exit_code, 64) << (arguments.empty() ? "" : arguments[0]);
        EXPECT_NE(done.output.find("usage: kestrelvane-engine service [--rescue] | run [--rescue] [--dev] | "
                                   "install-app <id> [name] [--rescue] | remove-app <id> | status\n"),
                  std::string::npos);
    }
    auto outside = run_to_end(KV_ENGINE_PROGRAM, {"service"});
    EXPECT_EQ(outside.exit_code, 1);
    EXPECT_NE(outside.output.find("not started by the Service Control Manager (The service process could not connect "
                                  "to the service controller. (os error 1063)); use `run` in a console\n"),
              std::string::npos)
        << outside.output;
}

class DevEngine : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::string> environment{"KESTRELVANE_TEST_HEARTBEAT_MS=300"};
        environment.insert(environment.end(), extra_environment_.begin(), extra_environment_.end());
        engine_.emplace(KV_ENGINE_PROGRAM, std::vector<std::string>{"run", "--dev"}, environment);
        auto conn = connect_engine();
        ASSERT_TRUE(conn.valid()) << engine_->output();
    }
    qvproto::PipeFrame must_call(qvwin::PipeConnection& conn, const qvproto::JsonValue& request) {
        auto reply = call(conn, request);
        EXPECT_TRUE(reply);
        return reply.value_or(qvproto::PipeFrame{});
    }

    std::vector<std::string> extra_environment_;
    TempHost host_;
    std::optional<Child> engine_;
};

TEST_F(DevEngine, AnswersHelloAndItsOwnFailuresOnOneConnection) {
    auto conn = connect_engine();
    auto hello = must_call(conn, request_json("hello"));
    EXPECT_EQ(hello.kind, qvproto::kFrameReply);
    const auto* fields = qvproto::object_get(hello.value, "fields");
    ASSERT_NE(fields, nullptr);
    std::vector<std::string> keys;
    for (const auto& [key, value] : *fields->as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"hotplug", "max_drives", "platform", "protocol", "role", "running",
                                              "unavailable", "version"}));
    EXPECT_EQ(text_of(*fields, "running"), "0");
    EXPECT_EQ(text_of(*fields, "role"), "disk");
    EXPECT_EQ(text_of(*fields, "version"), "27.1.49.7333");

    struct Case {
        qvproto::JsonValue request;
        std::int64_t code;
        std::string error;
    };
    auto guest_without_request = request_json("guest", "d1");
    std::vector<Case> cases{
        {request_json("Hello"), status_number(StatusCode::BadRequest), "unknown operation Hello"},
        {request_json("closeDrive", ""), status_number(StatusCode::BadRequest), "missing drive"},
        {request_json("guest"), status_number(StatusCode::BadRequest), "missing guest request"},
        {guest_without_request, status_number(StatusCode::BadRequest), "missing guest request"},
        {request_json("openDrive", "x"), status_number(StatusCode::BadRequest), "not a disk or an image file: x"},
        {request_json("closeDrive", "d9"), status_number(StatusCode::NotFound), "No drive d9"},
        {request_json("startRescue"), status_number(StatusCode::Refused), "Rescues are for the Data Recovery apps (rescue engine)"},
        {qvproto::JsonValue::array(), status_number(StatusCode::BadRequest), ""},
    };
    for (const auto& c : cases) {
        auto reply = must_call(conn, c.request);
        EXPECT_EQ(code_of(reply), c.code) << qvproto::write_json(c.request);
        ASSERT_NE(qvproto::object_get(reply.value, "ok"), nullptr);
        EXPECT_EQ(*qvproto::object_get(reply.value, "ok")->as_bool(), false);
        if (!c.error.empty()) {
            EXPECT_EQ(text_of(reply.value, "error"), c.error);
        } else {
            EXPECT_TRUE(text_of(reply.value, "error").starts_with("unreadable request: "));
        }
    }
    auto drives = must_call(conn, request_json("listDrives"));
    ASSERT_NE(qvproto::object_get(drives.value, "rescues"), nullptr);
    EXPECT_TRUE(qvproto::object_get(drives.value, "rescues")->as_array()->empty());
}

// Frames that arrive together, one of them larger than a read takes at a time, are answered one
// by one in order: what was read ahead of a request belongs to the next.
TEST_F(DevEngine, AnswersRequestsThatArriveTogetherInOrder) {
    auto conn = connect_engine();
    auto large = request_json("Hello");
    auto arguments = qvproto::JsonValue::object();
    const std::string pad(300'000, 'x');
    qvproto::put_member(arguments, "pad", std::string_view(pad));
    qvproto::put_member(large, "arguments", std::move(arguments));
    qvproto::JsonValue requests[] = {request_json("hello"), large, request_json("closeDrive", "d9"),
                                     request_json("hello")};
    std::string bytes;
    for (const auto& request : requests) {
        const std::string text = qvproto::write_json(request);
        const auto length = static_cast<std::uint32_t>(text.size() + 1);
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(length >> (8 * i)));
        bytes.push_back(static_cast<char>(qvproto::kFrameRequest));
        bytes += text;
    }
    ASSERT_TRUE(qvproto::write_all(conn, std::as_bytes(std::span(bytes.data(), bytes.size()))));
    std::vector<std::string> answers;
    for (std::size_t i = 0; i < std::size(requests); ++i) {
        auto reply = qvproto::read_pipe_frame(conn);
        ASSERT_TRUE(reply) << i;
        answers.push_back(std::to_string(code_of(*reply)) + " " + text_of(reply->value, "error"));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"0 ", "3300 unknown operation Hello", "3302 No drive d9", "0 "}));
}

// A crash report names a thread only by a name it was given; the engine gives its listener
// and client threads none, so a crash there reads "PANIC in thread ?".
TEST_F(DevEngine, LeavesItsListenerAndClientThreadsUnnamed) {
    auto conn = connect_engine();
    must_call(conn, request_json("hello"));
    // None when the thread ended since the folder was listed.
    auto comm_of = [](const fs::path& task) -> std::optional<std::string> {
        std::ifstream file(task / "comm");
        std::string name;
        if (!std::getline(file, name)) return std::nullopt;
        return name;
    };
    const fs::path tasks = fs::path("/proc") / std::to_string(engine_->pid()) / "task";
    const auto program = comm_of(fs::path("/proc") / std::to_string(engine_->pid()));
    ASSERT_TRUE(program);
    int threads = 0;
    for (const auto& task : fs::directory_iterator(tasks)) {
        const auto name = comm_of(task.path());
        if (!name) continue;
        ++threads;
        EXPECT_EQ(*name, *program) << task.path();
    }
    EXPECT_GE(threads, 3);  // main, listener, this client
}

TEST_F(DevEngine, KeepsServingThroughBrokenClients) {
    struct Case {
        const char* what;
        std::string bytes;
        bool expect_end;  // the engine ends the connection (else the client goes away)
    };
    std::vector<Case> cases{
        {"reply frame from a client", frame_bytes(3, qvproto::kFrameReply, "{}"), true},
        {"event frame from a client", frame_bytes(3, qvproto::kFrameEvent, "{}"), true},
        {"empty frame", frame_bytes(0, 0, ""), true},
        {"oversized frame", frame_bytes(0x04000001, qvproto::kFrameRequest, "{"), true},
        {"truncated frame", frame_bytes(100, qvproto::kFrameRequest, "{\"operation\""), false},
        {"vanished inside the length", std::string("\x10\x00", 2), false},
    };
    for (const auto& c : cases) {
        {
            auto conn = connect_engine();
            write_raw(conn, c.bytes);
            if (c.expect_end) {
                EXPECT_TRUE(ended_without_reply(conn)) << c.what;
            }
        }
        auto next = connect_engine();
        auto hello = must_call(next, request_json("hello"));
        EXPECT_EQ(code_of(hello), 0) << "after " << c.what;
    }
}

TEST_F(DevEngine, ServesFiftyClientsAtOnce) {
    constexpr int kClients = 50;
    std::atomic<int> answered{0};
    std::atomic<int> connected{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            auto conn = qvwin::connect_pipe(kDiskPipe, 10'000);
            if (!conn) return;
            ++connected;
            // Everyone holds a connection before anyone asks.
            for (int spin = 0; connected.load() < kClients && spin < 500; ++spin) std::this_thread::sleep_for(10ms);
            auto reply = call(*conn, request_json("hello"));
            if (reply && code_of(*reply) == 0) ++answered;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), kClients);
}

TEST_F(DevEngine, WatchersGetHeartbeatsThenTheStopOnSigterm) {
    auto conn = connect_engine();
    auto ok = must_call(conn, request_json("watch"));
    EXPECT_EQ(code_of(ok), 0);
    auto heartbeat = qvproto::read_pipe_frame(conn);
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(heartbeat->kind, qvproto::kFrameEvent);
    EXPECT_EQ(qvproto::write_json(heartbeat->value), "{\"kind\":\"heartbeat\"}");

    auto started = std::chrono::steady_clock::now();
    engine_->signal(SIGTERM);
    bool stopping = false;
    for (int i = 0; i < 50 && !stopping; ++i) {
        auto event = qvproto::read_pipe_frame(conn);
        ASSERT_TRUE(event);
        stopping = text_of(event->value, "kind") == "engineStopping";
    }
    EXPECT_TRUE(stopping);
    auto done = engine_->wait_for(10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exit_code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_NE(done->output.find("Engine stopped"), std::string::npos);
}

TEST_F(DevEngine, StopEngineStopsItAndASecondEngineOfTheRoleRefusesToStart) {
    auto second = run_to_end(KV_ENGINE_PROGRAM, {"run", "--dev"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.output.find("Cannot serve \\\\.\\pipe\\KestrelvaneEngine: "), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("(is the KestrelvaneEngine service already running?)"), std::string::npos);

    auto conn = connect_engine();
    EXPECT_EQ(code_of(must_call(conn, request_json("stopEngine"))), 0);
    auto done = engine_->wait_for(10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exit_code, 0);
    EXPECT_NE(done->output.find("Stop requested by vanectl"), std::string::npos);
}

// The engine's memory and descriptors, from /proc.
struct ProcessFigures {
    std::uint64_t rss_kib = 0;
    std::uint64_t peak_kib = 0;
    std::size_t descriptors = 0;
    std::size_t threads = 0;
};

ProcessFigures figures_of(pid_t pid) {
    ProcessFigures out;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        auto value = [&] { return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10); };
        if (line.starts_with("VmRSS:")) out.rss_kib = value();
        if (line.starts_with("VmHWM:")) out.peak_kib = value();
        if (line.starts_with("Threads:")) out.threads = value();
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++out.descriptors;
    return out;
}

// The peak resident size starts again from the present one.
void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// A request frame of `length` bytes that is a valid object of tiny values, as far as it is sent.
std::string small_values_frame(std::uint32_t length) {
    std::string text = R"({"operation":"hello","arguments":{"x":[0)";
    const std::string end = "]}}";
    text.reserve(length);
    while (text.size() + 2 + end.size() < length - 1) text += ",0";
    text += end;
    return frame_bytes(static_cast<std::uint32_t>(text.size() + 1), qvproto::kFrameRequest, text);
}

bool ended_within(qvwin::PipeConnection& conn, std::chrono::milliseconds limit) {
    std::byte b[4096];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto n = qvwin::pipe_read_within(conn, b, left);
        if (!n) return n.error().os_code != qvwin::kErrorTimeout;
        if (*n == 0) return true;
    }
}

class BoundedEngine : public DevEngine {
protected:
    BoundedEngine() {
        extra_environment_ = {"KESTRELVANE_TEST_FRAME_LIMIT_MS=3000", "KESTRELVANE_TEST_REQUEST_BUDGET_MIB=16",
                              "KESTRELVANE_TEST_ROOM_WAIT_MS=20000"};
    }
};

// A request of a great many tiny values builds none of them past the engine's limit, a frame
// left short is cut off at its time limit, and the requests of all clients share one budget.
TEST_F(BoundedEngine, NoRequestMakesTheEngineHoldManyTimesItsSize) {
    ::signal(SIGPIPE, SIG_IGN);  // writes to a client the engine dropped fail instead
    const pid_t pid = engine_->pid();
    auto hello = connect_engine();
    ASSERT_EQ(code_of(must_call(hello, request_json("hello"))), 0);
    const auto before = figures_of(pid);
    reset_peak(pid);
    {
        auto conn = connect_engine();
        write_raw(conn, small_values_frame(6u << 20));
        EXPECT_TRUE(ended_within(conn, 30s));
    }
    const auto after = figures_of(pid);
    // The frame itself (6 MiB, read in growing steps) is what it may cost; its 3 million values
    // as a tree would be twenty times that.
    EXPECT_LT(after.peak_kib - std::min(after.peak_kib, before.rss_kib), 64u << 10)
        << "peak " << after.peak_kib << " KiB, " << before.rss_kib << " KiB before";
    EXPECT_NE(engine_->output().find("Dropped a client: its request holds more than 65536 values"), std::string::npos)
        << engine_->output();

    // A length announced costs nothing; bytes sent do. A frame of 8 MiB sent but for its end
    // holds the (here 16 MiB) budget until its time is up: a whole large request meanwhile finds
    // no room, waits for it on a connection that stays, and is served once the stalled frame is
    // dropped.
    auto stalled = connect_engine();
    write_raw(stalled, frame_bytes(8u << 20, qvproto::kFrameRequest, "{\"operation\":\"hello\"" + std::string(5u << 20, ' ')));
    auto large = request_json("hello");
    auto arguments = qvproto::JsonValue::object();
    qvproto::put_member(arguments, "pad", std::string_view(std::string(6u << 20, 'x')));
    qvproto::put_member(large, "arguments", std::move(arguments));
    EXPECT_EQ(code_of(must_call(hello, large)), 0) << engine_->output();
    EXPECT_TRUE(ended_within(stalled, 10s));
    EXPECT_NE(engine_->output().find("Dropped a client: its request did not arrive within 3000 ms"), std::string::npos);
    EXPECT_EQ(code_of(must_call(hello, large)), 0);
}

// A process of another OS user: runs `work` as that user, reports the number it returns, and
// stays, with what it holds, until it is dropped.
class OtherUser {
public:
    OtherUser(uid_t uid, const std::function<int()>& work) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only its own ends: another user's release would never reach it through a copy here.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1] && fd != release[0]) ::close(fd);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
            const int result = work();
            (void)!::write(ready[1], &result, sizeof result);
            char c;
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        ready_ = ready[0];
        release_ = release[1];
    }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;
    ~OtherUser() {
        ::close(release_);
        ::close(ready_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // What `work` returned; -1 when it did not end within a minute.
    int result() {
        if (result_) return *result_;
        int got = -1;
        pollfd p{ready_, POLLIN, 0};
        if (::poll(&p, 1, 60'000) != 1 || ::read(ready_, &got, sizeof got) != static_cast<ssize_t>(sizeof got)) got = -1;
        result_ = got;
        return got;
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
    int release_ = -1;
    std::optional<int> result_;
};

// Connections the engine kept: a refused one has its refusal to read, then ends; a kept one
// has nothing to read. The engine takes connections in order, so once the last (refused) one
// has its answer, it has dealt with all before it.
int still_served(std::vector<qvwin::PipeConnection>& connections) {
    if (!connections.empty()) {
        pollfd last{connections.back().native_fd(), POLLIN, 0};
        (void)::poll(&last, 1, 20'000);
    }
    int kept = 0;
    for (auto& conn : connections) {
        pollfd p{conn.native_fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) ++kept;
    }
    return kept;
}

// How long a hello took to be answered on `conn`, in ms; -1 when it was not.
int hello_ms(qvwin::PipeConnection& conn) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = call(conn, request_json("hello"));
    if (!reply || code_of(*reply) != 0) return -1;
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A new client of another user: its hello's time, or -1.
int hello_ms_as(uid_t uid) {
    OtherUser user(uid, [] {
        auto conn = qvwin::connect_pipe(kDiskPipe, 2000);
        return conn ? hello_ms(*conn) : -1;
    });
    return user.result();
}

// Idle connections of several users take at most their shares: root and a user who has none
// open still get in and are answered, and the engine's descriptors and threads stay bounded.
TEST_F(DevEngine, IdleConnectionsOfManyUsersLockNeitherRootNorANewUserOut) {
    fs::permissions(host_.path(), fs::perms(0755));
    const pid_t pid = engine_->pid();
    std::vector<std::unique_ptr<OtherUser>> users;
    std::vector<int> kept;
    for (uid_t uid : {65534u, 65533u, 65532u, 65531u}) {
        std::vector<qvwin::PipeConnection> held;
        users.push_back(std::make_unique<OtherUser>(uid, [&held] {
            for (int i = 0; i < 100; ++i)
                if (auto conn = qvwin::connect_pipe(kDiskPipe, 500)) held.push_back(std::move(*conn));
            return still_served(held);
        }));
        kept.push_back(users.back()->result());
    }
    const auto figures = figures_of(pid);
    auto conn = qvwin::connect_pipe(kDiskPipe, 2000);
    ASSERT_TRUE(conn);
    const int root_ms = hello_ms(*conn);
    const int newcomer_ms = hello_ms_as(65530);
    std::printf("idle connections kept per user %d %d %d %d; root's hello %d ms, a new user's %d ms\n", kept[0],
                kept[1], kept[2], kept[3], root_ms, newcomer_ms);
    EXPECT_GE(root_ms, 0) << "root was not answered";
    EXPECT_LT(root_ms, 2000);
    EXPECT_GE(newcomer_ms, 0) << "a user with no connection was not answered";
    EXPECT_LT(newcomer_ms, 2000);
    EXPECT_EQ(kept, (std::vector<int>{64, 64, 64, 48}));
    EXPECT_LT(figures.descriptors, 300u);
    EXPECT_LT(figures.threads, 300u);
    EXPECT_NE(engine_->output().find("Refused a client: user 65534 holds 64 connections"), std::string::npos)
        << engine_->output();
}

// Whatever one ordinary user sends (many frames begun with their length alone, or requests of
// the largest size left unfinished), root's app already connected, a new client of root and
// a client of another user are all answered within two seconds.
TEST_F(DevEngine, NoUsersRequestsKeepRootOrAnotherUserWaiting) {
    ::signal(SIGPIPE, SIG_IGN);  // the flooding user's writes fail once the engine drops it
    fs::permissions(host_.path(), fs::perms(0755));
    auto app = connect_engine();
    ASSERT_GE(hello_ms(app), 0);
    struct Flood {
        const char* name;
        int connections;
        std::size_t sent;  // bytes after the frame's length and kind
    };
    for (const auto& flood : std::vector<Flood>{{"frame lengths alone", 64, 0}, {"unfinished largest requests", 2, 63u << 20}}) {
        std::vector<qvwin::PipeConnection> held;
        OtherUser flooder(65534, [&] {
            const std::string bytes = frame_bytes(qvproto::kMaxPipeFrame, qvproto::kFrameRequest,
                                                  std::string(flood.sent, ' '));
            for (int i = 0; i < flood.connections; ++i) {
                auto conn = qvwin::connect_pipe(kDiskPipe, 2000);
                if (!conn) return -1;
                write_raw(*conn, bytes);
                held.push_back(std::move(*conn));
            }
            std::this_thread::sleep_for(300ms);
            return flood.connections;
        });
        ASSERT_EQ(flooder.result(), flood.connections) << flood.name;
        const int app_ms = hello_ms(app);
        auto fresh = qvwin::connect_pipe(kDiskPipe, 2000);
        ASSERT_TRUE(fresh) << flood.name;
        const int root_ms = hello_ms(*fresh);
        const int other_ms = hello_ms_as(65533);
        std::printf("while one user sends %s: root's app %d ms, a new root client %d ms, another user %d ms\n",
                    flood.name, app_ms, root_ms, other_ms);
        for (int ms : {app_ms, root_ms, other_ms}) {
            EXPECT_GE(ms, 0) << flood.name << ": not answered\n" << engine_->output();
            EXPECT_LT(ms, 2000) << flood.name;
        }
    }
    EXPECT_GE(hello_ms(app), 0) << "root's app was dropped";
}

// One user's watchers that never read, fed large events of that user's own drives: the user
// gets a bounded number of them, their queues are bounded in bytes and share each event, so the
// engine stays small, and root's watcher, which reads, hears everything and stays.
TEST_F(DevEngine, StuckWatchersOfOneUserHoldLittleAndDropNoOneElse) {
    ::signal(SIGPIPE, SIG_IGN);
    fs::permissions(host_.path(), fs::perms(0755));
    const fs::path image = host_.path() / "shared" / "disk.img";
    fs::create_directories(image.parent_path());
    { std::ofstream(image) << std::string(1 << 20, '\0'); }
    fs::permissions(image, fs::perms(0644));
    const pid_t pid = engine_->pid();

    auto root_watch = connect_engine();
    ASSERT_EQ(code_of(must_call(root_watch, request_json("watch"))), 0);
    std::atomic<int> root_heard{0};
    std::atomic<bool> root_dropped{false};
    std::thread reader([&] {
        while (auto frame = qvproto::read_pipe_frame(root_watch))
            if (frame->kind == qvproto::kFrameEvent && text_of(frame->value, "kind") != "heartbeat") ++root_heard;
        root_dropped = true;
    });
    const auto before = figures_of(pid);
    reset_peak(pid);

    constexpr int kOpens = 40;
    std::vector<qvwin::PipeConnection> stuck;
    OtherUser user(65534, [&] {
        for (int i = 0; i < 9; ++i) {
            auto conn = qvwin::connect_pipe(kDiskPipe, 2000);
            if (!conn) return -1;
            auto answer = call(*conn, request_json("watch"));
            if (!answer) return -1;
            if (code_of(*answer) != 0) return i;  // refused: how many it got
            stuck.push_back(std::move(*conn));
        }
        return 9;
    });
    EXPECT_EQ(user.result(), 8) << "watchers of one user";
    OtherUser opener(65534, [&] {
        auto conn = qvwin::connect_pipe(kDiskPipe, 2000);
        if (!conn) return -1;
        auto request = request_json("openDrive", image.string());
        auto client = qvproto::JsonValue::object();
        qvproto::put_member(client, "bundleID", "com.kestrelvane.test");
        qvproto::put_member(client, "displayName", std::string_view(std::string(512 << 10, 'n')));
        qvproto::put_member(request, "client", std::move(client));
        int answered = 0;
        for (int i = 0; i < kOpens; ++i) answered += call(*conn, request) ? 1 : 0;
        return answered;
    });
    EXPECT_EQ(opener.result(), kOpens);
    const auto after = figures_of(pid);
    auto fresh = connect_engine();
    const int root_ms = hello_ms(fresh);
    std::printf("stuck watchers: engine peak %llu MiB above %llu MiB; root's watcher heard %d events; root's hello "
                "%d ms\n",
                static_cast<unsigned long long>((after.peak_kib - std::min(after.peak_kib, before.rss_kib)) >> 10),
                static_cast<unsigned long long>(before.rss_kib >> 10), root_heard.load(), root_ms);
    EXPECT_LT(after.peak_kib - std::min(after.peak_kib, before.rss_kib), 200u << 10);
    EXPECT_GE(root_ms, 0);
    // Each open is announced, then taken back.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (root_heard.load() < 2 * kOpens && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_GE(root_heard.load(), 2 * kOpens);
    std::this_thread::sleep_for(500ms);  // past a heartbeat
    EXPECT_FALSE(root_dropped.load()) << "root's watcher was dropped";
    root_watch.shutdown();
    reader.join();
}

bool make_ext4_image(const fs::path& image, const char* label, int size_mib) {
    std::string command = "truncate -s " + std::to_string(size_mib) + "M '" + image.string() +
                          "' && mkfs.ext4 -q -F -L " + label + " '" + image.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::vector<std::string> listed(const qvproto::PipeFrame& reply, std::string_view what) {
    std::vector<std::string> texts;
    const auto* disks = qvproto::object_get(reply.value, "disks");
    if (disks == nullptr || !disks->is_array()) return texts;
    for (const auto& disk : *disks->as_array()) {
        if (what == "bsdName") {
            texts.push_back(text_of(disk, "bsdName"));
            continue;
        }
        const auto* partitions = qvproto::object_get(disk, "partitions");
        if (partitions == nullptr || partitions->as_array()->empty()) {
            texts.push_back("");
        } else {
            texts.push_back(text_of(partitions->as_array()->front(), std::string(what)));
        }
    }
    return texts;
}

TEST_F(DevEngine, ListDisksFollowsPluggedDisksAndKeepsProbesForAMinute) {
    if (std::system("command -v mkfs.ext4 >/dev/null && command -v e2label >/dev/null") != 0)
        GTEST_SKIP() << "needs mkfs.ext4 and e2label (e2fsprogs)";
    auto images = host_.path() / "images";
    fs::create_directories(images);
    fs::create_directories(host_.path() / "disks");
    ASSERT_TRUE(make_ext4_image(images / "a.img", "first", 8));
    ASSERT_TRUE(make_ext4_image(images / "b.img", "second", 12));
    fs::create_symlink(images / "a.img", host_.path() / "disks" / "disk0");

    auto conn = connect_engine();
    auto one = must_call(conn, request_json("listDisks"));
    EXPECT_EQ(listed(one, "bsdName"), (std::vector<std::string>{"PhysicalDrive0"}));
    EXPECT_EQ(listed(one, "fileSystem"), (std::vector<std::string>{"ext4"}));
    EXPECT_EQ(listed(one, "label"), (std::vector<std::string>{"first"}));
    const auto& disk = qvproto::object_get(one.value, "disks")->as_array()->front();
    EXPECT_EQ(text_of(disk, "holder"), "none");
    EXPECT_EQ(text_of(disk, "diskPath"), "\\\\.\\PhysicalDrive0");

    // Relabelled behind the engine's back: the cached probe still answers.
    ASSERT_EQ(std::system(("e2label '" + (images / "a.img").string() + "' renamed").c_str()), 0);
    fs::create_symlink(images / "b.img", host_.path() / "disks" / "disk1");
    auto two = must_call(conn, request_json("listDisks"));
    EXPECT_EQ(listed(two, "bsdName"), (std::vector<std::string>{"PhysicalDrive0", "PhysicalDrive1"}));
    EXPECT_EQ(listed(two, "label"), (std::vector<std::string>{"first", "second"}));

    // Another medium of another size under the same number is probed afresh.
    fs::remove(host_.path() / "disks" / "disk1");
    fs::remove(host_.path() / "disks" / "disk0");
    fs::create_symlink(images / "b.img", host_.path() / "disks" / "disk0");
    auto swapped = must_call(conn, request_json("listDisks"));
    EXPECT_EQ(listed(swapped, "bsdName"), (std::vector<std::string>{"PhysicalDrive0"}));
    EXPECT_EQ(listed(swapped, "label"), (std::vector<std::string>{"second"}));
}

// The engine of a build tree, started as the README shows it (no folder named for the platform's
// stand-in libraries), finds them in its own build and can run VMs.
TEST(EngineProgram, FindsThePlatformLibrariesOfItsOwnBuild) {
    TempHost host;
    ::unsetenv("KESTRELVANE_WINHOST_LIB_DIR");
    Child engine(KV_ENGINE_PROGRAM, {"run", "--dev"}, {"KESTRELVANE_ENGINE_GUEST_DIR=" KV_GUEST_IMAGE_DIR});
    auto conn = qvwin::connect_pipe(kDiskPipe, 10'000);
    ASSERT_TRUE(conn) << engine.output();
    auto reply = call(*conn, request_json("hello"));
    ASSERT_TRUE(reply) << engine.output();
    const auto* fields = qvproto::object_get(reply->value, "fields");
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(text_of(*fields, "unavailable"), "");
}

TEST(InstalledEngine, RefusesProgramsOutsideTheInstallRoot) {
    TempHost host;
    Child engine(KV_ENGINE_PROGRAM, {"run"});
    auto conn = connect_engine();
    ASSERT_TRUE(conn.valid()) << engine.output();
    auto reply = qvproto::read_pipe_frame(conn);
    ASSERT_TRUE(reply);
    EXPECT_EQ(code_of(*reply), status_number(StatusCode::Refused));
    EXPECT_EQ(text_of(reply->value, "error"), "not a Kestrelvane program");
    EXPECT_TRUE(ended_without_reply(conn));

    auto copy_client = [&](const fs::path& folder) {
        fs::create_directories(folder);
        fs::copy_file(KV_ENGINE_TEST_CLIENT, folder / "client", fs::copy_options::overwrite_existing);
        return (folder / "client").string();
    };
    auto inside = run_to_end(copy_client(host.path() / "Program Files" / "Kestrelvane" / "App"), {kDiskPipe, "hello"});
    EXPECT_NE(inside.output.find("\"ok\":true"), std::string::npos) << inside.output;
    auto beside = run_to_end(copy_client(host.path() / "Program Files" / "KestrelvaneX"), {kDiskPipe, "hello"});
    EXPECT_EQ(beside.output.find("\"ok\":true"), std::string::npos) << beside.output;

    // It kept serving all along, and stops on SIGTERM.
    EXPECT_NE(engine.output().find("Refused a client: pid "), std::string::npos);
    engine.signal(SIGTERM);
    auto done = engine.wait_for(10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exit_code, 0);
}

TEST(InstalledEngine, RunsAsAServiceAndStopsOnTheStopControl) {
    TempHost host;
    auto installed = run_to_end(KV_ENGINE_PROGRAM, {"install-app", "com.kestrelvane.test", "Test App"});
    EXPECT_EQ(installed.exit_code, 0) << installed.output;
    EXPECT_EQ(installed.output,
              "engine files 27.1.49.7333 installed; com.kestrelvane.test registered with the disk engine (1 app(s) "
              "use it)\r\n");

    ASSERT_TRUE(qvwin::start_service("KestrelvaneEngine"));
    auto conn = connect_engine();
    ASSERT_TRUE(conn.valid());
    auto status = run_to_end(KV_ENGINE_PROGRAM, {"status"});
    EXPECT_NE(status.output.find("disk engine: service KestrelvaneEngine running; apps: com.kestrelvane.test;"),
              std::string::npos)
        << status.output;

    auto started = std::chrono::steady_clock::now();
    auto stopped = qvwin::stop_service_and_wait("KestrelvaneEngine", 20'000);
    EXPECT_TRUE(stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);

    auto removed = run_to_end(KV_ENGINE_PROGRAM, {"remove-app", "com.kestrelvane.test"});
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_EQ(removed.output,
              "com.kestrelvane.test unregistered from the disk engine; it was the last disk app: Kestrelvane Engine "
              "removed; engine removed\r\n");
    EXPECT_FALSE(fs::exists(host.path() / "Program Files" / "Kestrelvane"));
}

}  // namespace
}  // namespace engine::testing
