// Many OS users against the engine's shares at once, through the rescue engine: another user's
// running rescue, a user that holds nothing yet, root. Each attacking uid is a real one
// (a child drops to it, as `setpriv --reuid --regid --clear-groups` would); no accounts needed.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "qvproto/engine_messages.hpp"

namespace engine::testing {
namespace {

using qvproto::StatusCode;
using qvproto::status_number;

constexpr uid_t kVictim = 65534;
constexpr uid_t kFirstAttacker = 65501;
constexpr uid_t kFirstHolder = 65401;
// The owner of the subordinate range the engine is given, and that range.
constexpr uid_t kRangeOwner = 65000;
constexpr uid_t kRangeFirst = 100000;

// `count` connections of OS user `user`, made by one child that drops to the user and hands each
// back. Connections the engine refused are among them: they read a refusal, then end.
std::vector<qvwin::PipeConnection> connections_of(uid_t user, int count) {
    std::vector<qvwin::PipeConnection> made;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return made;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
        // Kept to the end: a connection that goes shuts down the copy handed back too.
        std::vector<qvwin::PipeConnection> kept;
        for (int i = 0; i < count; ++i) {
            auto conn = qvwin::connect_pipe(kRescuePipe, 5000);
            if (!conn) ::_exit(3);
            kept.push_back(std::move(*conn));
            if (!send_descriptor(pair[1], kept.back().native_fd())) ::_exit(4);
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    for (int i = 0; i < count; ++i) {
        DescriptorMessage received;
        if (::recvmsg(pair[0], &received.message, MSG_CMSG_CLOEXEC) != 1) break;
        cmsghdr* header = CMSG_FIRSTHDR(&received.message);
        if (header == nullptr || header->cmsg_type != SCM_RIGHTS) break;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
        made.emplace_back(fd, false, std::nullopt);
    }
    ::close(pair[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    EXPECT_EQ(made.size(), static_cast<std::size_t>(count)) << "user " << user << " could not connect";
    return made;
}

// Those of `connections` the engine serves: they have nothing to read. The engine takes
// connections in order, so once the last has its answer (a refusal) or a moment passed, it has
// dealt with all of them.
std::size_t served(std::vector<qvwin::PipeConnection>& connections) {
    if (!connections.empty()) {
        pollfd last{connections.back().native_fd(), POLLIN, 0};
        (void)::poll(&last, 1, 2000);
    }
    return static_cast<std::size_t>(std::ranges::count_if(connections, [](auto& conn) {
        pollfd p{conn.native_fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }));
}

// Sends what the engine takes of `bytes` within `limit`: an attacker never waits for it.
void send_some(qvwin::PipeConnection& conn, const std::string& bytes, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(conn.native_fd(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{conn.native_fd(), POLLOUT, 0};
        (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
}

// A request frame that announces `length` bytes, of which `sent` follow its kind.
std::string frame_start(std::uint32_t length, std::size_t sent) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4);  // little-endian machine
    bytes.push_back(static_cast<char>(qvproto::kFrameRequest));
    bytes += "{\"operation\":\"hello\"";
    bytes.resize(5 + sent, ' ');
    return bytes;
}

struct Timed {
    Answer answer;
    long long ms = 0;
};

Timed timed_ask(qvwin::PipeConnection& conn, const qvproto::JsonValue& request) {
    const auto start = std::chrono::steady_clock::now();
    Timed out{answer_of(call(conn, request)), 0};
    out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return out;
}

class ManyAccounts : public RescueEngine {
protected:
    // The victim's rescue is served on its own connection: listed, and answered at once.
    void expect_victim_served(const char* when) {
        const auto listed_now = timed_ask(victim_, app_request("listDrives"));
        EXPECT_EQ(listed(listed_now.answer, "rescues"), std::vector<std::string>{"r1 ready"})
            << when << ": " << listed_now.answer.error << "\n" << engine_log();
        EXPECT_LT(listed_now.ms, 2000) << when;
        victim_ms_.push_back(listed_now.ms);
    }
    // Root, on a new connection, is answered at once.
    void expect_root_served(const char* when) {
        auto root = connect();
        const auto hello = timed_ask(root, app_request("hello"));
        EXPECT_TRUE(hello.answer.ok) << when << ": " << hello.answer.error;
        EXPECT_LT(hello.ms, 2000) << when;
        root_ms_.push_back(hello.ms);
    }
    // A user holding nothing gets in: hello and listDisks; the start of its own disk's rescue
    // when `image` is given.
    void expect_newcomer_served(uid_t user, const char* when, const fs::path& image = {}) {
        auto conn = connect_as(user, kRescuePipe);
        for (const char* operation : {"hello", "listDisks"}) {
            const auto answered = timed_ask(conn, app_request(operation));
            EXPECT_TRUE(answered.answer.ok) << when << ": " << operation << " of user " << user << ": "
                                            << answered.answer.error;
            EXPECT_LT(answered.ms, 2000) << when;
        }
        if (image.empty()) return;
        auto started = start_rescue(conn, image.string());
        EXPECT_TRUE(started.ok) << when << ": " << started.error << "\n" << engine_log();
        if (started.ok) {
            EXPECT_TRUE(ask(conn, app_request("stopRescue", {}, started.rescue("id"))).ok);
        }
    }

    qvwin::PipeConnection victim_;
    std::vector<long long> victim_ms_;
    std::vector<long long> root_ms_;
};

TEST_F(ManyAccounts, NoNumberOfUsersTakesAnotherUsersRescueOrTheDoor) {
    SKIP_WITHOUT_RESCUES();
    ::signal(SIGPIPE, SIG_IGN);
    const auto victims_disk = make_source("victim", {{"a.txt", "a"}});
    const auto newcomers_disk = make_source("newcomer", {{"b.txt", "b"}});
    fs::permissions(host_.path(), fs::perms(0755));
    const fs::path subuid = host_.path() / "subuid";
    std::ofstream(subuid) << fmt::format("{}:{}:65536\n", kRangeOwner, kRangeFirst);
    start_engine({"KESTRELVANE_TEST_SUBUID_FILE=" + subuid.string()});

    victim_ = connect_as(kVictim, kRescuePipe);
    const auto started = start_rescue(victim_, victims_disk.string());
    ASSERT_TRUE(started.ok) << started.error << "\n" << engine_log();

    // Seven accounts, one after another: three stall two requests each (64 MiB announced, 8 MiB
    // sent), four hold 2 MiB each. Together they hold all the request bytes ordinary users may.
    std::vector<std::vector<qvwin::PipeConnection>> attackers;
    for (uid_t i = 0; i < 7; ++i) {
        attackers.push_back(connections_of(kFirstAttacker + i, i < 3 ? 2 : 1));
        for (auto& conn : attackers.back())
            send_some(conn, frame_start(qvproto::kMaxPipeFrame, i < 3 ? 8u << 20 : 2u << 20), 2s);
    }
    expect_victim_served("seven accounts");
    // A larger request of the victim waits for room or is answered busy; its connection stays.
    auto large = app_request("listDrives");
    auto arguments = qvproto::JsonValue::object();
    qvproto::put_member(arguments, "pad", std::string_view(std::string(1u << 20, 'x')));
    qvproto::put_member(large, "arguments", std::move(arguments));
    const auto waited = timed_ask(victim_, large);
    EXPECT_TRUE(waited.answer.ok || (waited.answer.code == status_number(StatusCode::Unavailable) &&
                                     waited.answer.error.find("Try again") != std::string::npos))
        << waited.answer.code << " " << waited.answer.error;
    EXPECT_LT(waited.ms, 15'000);
    expect_victim_served("seven accounts, after a large request");
    expect_root_served("seven accounts");
    expect_newcomer_served(65520, "seven accounts");

    // Eleven accounts hold connections: three all they may, eight four each. A refused client
    // reads why before its connection ends.
    std::vector<std::vector<qvwin::PipeConnection>> holders;
    for (uid_t i = 0; i < 11; ++i) holders.push_back(connections_of(kFirstHolder + i, i < 3 ? 70 : 4));
    EXPECT_EQ(served(holders[0]), 64u);
    EXPECT_EQ(served(holders[10]), 4u);
    auto refusal = qvproto::read_pipe_frame(holders[0].back());
    ASSERT_TRUE(refusal) << "a refused client was closed without a reply";
    EXPECT_EQ(answer_of(*refusal).code, status_number(StatusCode::LimitReached));
    EXPECT_NE(answer_of(*refusal).error.find("close some and try again"), std::string::npos)
        << answer_of(*refusal).error;
    expect_victim_served("eleven accounts");
    expect_root_served("eleven accounts");
    expect_newcomer_served(65521, "eleven accounts", newcomers_disk);

    // Eleven uids of one login's subordinate range hold what one account may, no more.
    std::vector<qvwin::PipeConnection> one_login;
    for (uid_t i = 0; i < 11; ++i) {
        auto more = connections_of(kRangeFirst + i * 1000, 8);
        for (auto& conn : more) one_login.push_back(std::move(conn));
    }
    EXPECT_LE(served(one_login), 64u);
    expect_victim_served("eleven uids of one login");
    expect_root_served("eleven uids of one login");
    expect_newcomer_served(65522, "eleven uids of one login");

    std::printf("answer times (ms) of the victim's rescue connection: %s; root's: %s; the victim's 1 MiB "
                "request: code %lld after %lld ms\n",
                fmt::format("{}", fmt::join(victim_ms_, ", ")).c_str(),
                fmt::format("{}", fmt::join(root_ms_, ", ")).c_str(), static_cast<long long>(waited.answer.code),
                waited.ms);
    EXPECT_EQ(engine_log().find("the app went away"), std::string::npos) << engine_log();
    EXPECT_TRUE(ask(victim_, app_request("stopRescue", {}, "r1")).ok);
}

// A login whose uid lies inside another login's subordinate range is its own account: while the
// range's owner runs a rescue, it starts one of its own (one rescue each).
TEST_F(ManyAccounts, ALoginInsideAnotherLoginsRangeStartsARescueOfItsOwn) {
    SKIP_WITHOUT_RESCUES();
    const auto owners_disk = make_source("owner", {{"a.txt", "a"}});
    const auto logins_disk = make_source("login", {{"b.txt", "b"}});
    fs::permissions(host_.path(), fs::perms(0755));
    const fs::path subuid = host_.path() / "subuid";
    // nobody (65534) has a login on every Debian system.
    constexpr uid_t kLogin = 65534;
    std::ofstream(subuid) << fmt::format("{}:{}:100\n", kRangeOwner, kLogin - 34);
    start_engine({"KESTRELVANE_TEST_SUBUID_FILE=" + subuid.string()});
    auto owner = connect_as(kRangeOwner, kRescuePipe);
    const auto owners = start_rescue(owner, owners_disk.string());
    ASSERT_TRUE(owners.ok) << owners.error << "\n" << engine_log();
    auto login = connect_as(kLogin, kRescuePipe);
    const auto logins = start_rescue(login, logins_disk.string());
    EXPECT_TRUE(logins.ok) << logins.error << "\n" << engine_log();
    if (logins.ok) {
        EXPECT_TRUE(ask(login, app_request("stopRescue", {}, logins.rescue("id"))).ok);
    }
    EXPECT_TRUE(ask(owner, app_request("stopRescue", {}, owners.rescue("id"))).ok);
}

}  // namespace
}  // namespace engine::testing
