// The single-instance client against small servers of its own.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "apps/common/desktop/instance_line.hpp"
#include "apps/common/desktop/instance_pipe.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "apps/common/tests/other_user_socket.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"
#include "qvwin/streams/unix_socket.hpp"

namespace apps {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What each side makes of the bytes it received, as the fuzz target tries it on any bytes.
TEST(InstancePipe, LinesAreReadAsTheySend) {
    // For the same bytes, message is what the server side reads and confirms is whether the client
    // takes them as a yes. The server keeps spaces and a carriage return, while the client trims
    // them before comparing with "ok".
    struct Case {
        std::string received;
        std::optional<std::string> message;
        bool confirms;
    };
    // The limit leaves room for the line end. If it were 8, then 7 letters with a line feed would
    // be taken, and 8 letters would be refused with or without one.
    const std::string longest(kInstanceLineLimit - 1, 'a');
    for (const Case& c : std::vector<Case>{
             {"show\n", "show", false},
             {"show", "show", false},  // the stream ended without a line end
             {"show\nmore", "show", false},
             {"", "", false},
             {"ok\n", "ok", true},
             {" ok \r\n", " ok \r", true},
             {"\xff\n", std::nullopt, false},
             {longest + "\n", longest, false},
             {longest + "a", std::nullopt, false},
             {longest + "a\n", std::nullopt, false}}) {
        // The size is printed instead of the text because the longest inputs would flood the
        // output.
        EXPECT_EQ(instance_message(c.received), c.message) << c.received.size();
        EXPECT_EQ(instance_reply_confirms(c.received), c.confirms) << c.received.size();
    }
    EXPECT_TRUE(instance_message_answered("show"));
    EXPECT_FALSE(instance_message_answered("show "));
    EXPECT_FALSE(instance_message_answered("hello"));
}

TEST(InstancePipe, NameFollowsTheUser) {
    testing::EnvGuard env;
    // kept is the part of the user name that survives in the pipe name. digits tells whether a
    // digest of 8 hex digits follows, which happens once characters had to be dropped. A missing
    // name and one that is not valid UTF-8 give neither.
    struct Case {
        std::optional<std::string> user;
        std::string kept;
        bool digits;
    };
    for (const auto& c : std::vector<Case>{{"anna", "anna", false},
                                           {"anna.b", "annab", true},
                                           {"Анна", "", true},
                                           {std::nullopt, "", false},
                                           {"\xff", "", false}}) {
        env.set("USERNAME", c.user);
        std::string name = instance_pipe_name("recovery");
        std::string head = "\\\\.\\pipe\\kestrelvane-app-recovery-" + c.kept;
        ASSERT_TRUE(name.starts_with(head)) << name;
        std::string rest = name.substr(head.size());
        EXPECT_EQ(rest.size(), c.digits ? 8u : 0u) << name;
        EXPECT_EQ(rest.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }
    env.set("USERNAME", "anna.b");
    std::string one = instance_pipe_name("recovery");
    // Both names shrink to "annab", so without the digest two users would share one pipe.
    env.set("USERNAME", "annab.");
    EXPECT_NE(instance_pipe_name("recovery"), one);  // the digest tells them apart
}

// Runs a small server on the socket path where the client looks. SetUp fixes the environment
// before asking for that path, so the test and the client work it out from the same values.
class InstanceServer : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("USERNAME", "anna");
        env_.set("XDG_RUNTIME_DIR", std::nullopt);
        path_ = instance_socket_path("recovery");
        // A Unix socket can only be bound in a folder that exists.
        std::filesystem::create_directories(path_.parent_path());
        std::filesystem::permissions(path_.parent_path(), std::filesystem::perms::owner_all);
    }
    // One client served by `answer`, given the accepted socket.
    void serve(std::function<void(int)> answer, int backlog = 4) {
        // Listening starts before the thread does, so a client may connect as soon as serve()
        // returns and simply waits in the queue.
        listen_fd_ = qvwin::listen_unix(path_, 0600, backlog).value();
        socket_.emplace(listen_fd_, path_);
        // The callback is copied into the thread because serve() returns while the thread still
        // runs.
        server_ = std::thread([this, answer] {
            auto fd = qvwin::accept_unix(listen_fd_);
            if (!fd) return;
            answer(*fd);
            ::close(*fd);
        });
    }
    // The order matters: shutting down first lets a thread still waiting in accept end, the join
    // waits for it, and only then is the socket released. A second call finds nothing left to do,
    // so tests may call this themselves before the framework does.
    void TearDown() override {
        if (socket_) socket_->shutdown();
        if (server_.joinable()) server_.join();
        socket_.reset();
    }
    // Reads one byte at a time so that nothing behind the line feed is taken from the stream. A
    // closed connection ends the line as well.
    static std::string read_line(int fd) {
        std::string line;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    qvwin::testing::TempHostRoot host_;
    testing::EnvGuard env_;
    std::filesystem::path path_;
    int listen_fd_ = -1;
    std::optional<qvwin::ListeningSocket> socket_;
    std::thread server_;
};

TEST_F(InstanceServer, TheAnswerMustBeOk) {
    struct Case {
        std::string answer;
        bool taken;
    };
    // Spaces and the line end around "ok" do not matter, but case and extra letters do. An answer
    // cut off by closing the connection counts if it reads "ok".
    for (const auto& c : std::vector<Case>{{"ok\n", true},
                                           {"ok\r\n", true},
                                           {"  ok \n", true},
                                           {"ok", true},
                                           {"OK\n", false},
                                           {"okay\n", false},
                                           {"", false},
                                           {"\xff\n", false}}) {
        std::string heard;
        serve([&](int fd) {
            heard = read_line(fd);
            (void)!::write(fd, c.answer.data(), c.answer.size());
        });
        EXPECT_EQ(notify_running_instance("recovery", "show"), c.taken) << c.answer;
        // Joins the server thread before heard is read, since the thread writes to it by
        // reference, and frees the path for the next case.
        TearDown();
        EXPECT_EQ(heard, "show");
    }
}

TEST_F(InstanceServer, NoServerOrAStaleSocketGivesFalseAtOnce) {
    auto started = Clock::now();
    EXPECT_FALSE(notify_running_instance("recovery", "show"));
    {
        // Closing the descriptor does not remove the socket file, which is what a crashed instance
        // leaves behind.
        int fd = qvwin::listen_unix(path_, 0600, 1).value();
        ::close(fd);  // the socket file stays behind, nobody answers
    }
    ASSERT_TRUE(std::filesystem::exists(path_));
    EXPECT_FALSE(notify_running_instance("recovery", "show"));
    // The limit covers both attempts together, so neither a missing nor a dead socket may lead to
    // waiting and retrying.
    EXPECT_LT(Clock::now() - started, 500ms);
}

TEST_F(InstanceServer, AServerThatNeverAnswersIsLeftAfterTwoSeconds) {
    serve([](int fd) {
        (void)read_line(fd);
        char c;
        (void)!::read(fd, &c, 1);  // until the client goes
    });
    auto started = Clock::now();
    EXPECT_FALSE(notify_running_instance("recovery", "show"));
    auto took = Clock::now() - started;
    // The lower bound sits a little under two seconds to allow for timer tolerance; the upper one
    // is wide for slow machines.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 5s);
}

TEST_F(InstanceServer, ABusyPipeIsTriedAgain) {
    // With a backlog of 0 Linux still queues one connection, and the filler takes that place, so
    // the client finds the queue full.
    listen_fd_ = qvwin::listen_unix(path_, 0600, 0).value();
    socket_.emplace(listen_fd_, path_);
    // Someone else fills the queue; the server gets to it a little later.
    auto filler = qvwin::connect_unix(path_, 500);
    ASSERT_TRUE(filler);
    server_ = std::thread([this] {
        std::this_thread::sleep_for(300ms);
        // The first round takes the filler, which closed without sending a line and gets no
        // answer. The second round takes the real client.
        for (int i = 0; i < 2; ++i) {
            auto fd = qvwin::accept_unix(listen_fd_);
            if (!fd) return;
            if (read_line(*fd) == "show") (void)!::write(*fd, "ok\n", 3);
            ::close(*fd);
        }
    });
    std::this_thread::sleep_for(20ms);
    ::close(*filler);
    EXPECT_TRUE(notify_running_instance("recovery", "show"));
}

TEST_F(InstanceServer, ASocketOfAnotherUserIsNotOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
    // The socket is at the expected path and ready, so what remains to turn the client away is the
    // user who owns the other end.
    testing::OtherUserSocket other(path_);
    ASSERT_TRUE(other.ready());
    EXPECT_FALSE(notify_running_instance("recovery", "show"));
}

}  // namespace
}  // namespace apps
