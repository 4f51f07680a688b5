// The single-instance socket between two starts of the program, in one process: the running
// instance's server on its thread, the common client on the test's.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "apps/common/desktop/instance_pipe.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "apps/recovery/shell/single_instance.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"
#include "qvwin/base/tests/test_support.hpp"

namespace apps {
namespace {

// A private runtime folder for the test, named in XDG_RUNTIME_DIR while it lives.
class RuntimeFolder {
  public:
    RuntimeFolder() {
        ::chmod(dir_.path().c_str(), 0700);
        env_.set("XDG_RUNTIME_DIR", dir_.path().string());
        env_.set("USERNAME", "anna");
    }
    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    qvwin::testing::TempDir dir_;
    testing::EnvGuard env_;
};

// A socket bound at the path (and listening when asked) that nobody serves.
int bound_socket(const std::filesystem::path& path, bool listening) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    std::copy(text.begin(), text.end(), address.sun_path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool wait_for(const std::atomic<int>& value, int wanted) {
    for (int i = 0; i < 200 && value.load() < wanted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return value.load() >= wanted;
}

TEST(SingleInstance, ShowIsAnsweredAndBringsTheWindowForward) {
    RuntimeFolder runtime;
    std::atomic<int> shown = 0;
    EXPECT_FALSE(notify_running_instance("t-show", "show"));  // nobody runs yet
    auto server = InstanceServer::start("t-show", [&shown] { ++shown; });
    ASSERT_TRUE(server);
    EXPECT_EQ(instance_socket_path("t-show").parent_path(), runtime.path());
    EXPECT_TRUE(notify_running_instance("t-show", "show"));
    EXPECT_TRUE(notify_running_instance("t-show", "show"));
    EXPECT_TRUE(wait_for(shown, 2));
    // Another line gets no answer and no action.
    EXPECT_FALSE(notify_running_instance("t-show", "hello"));
    EXPECT_EQ(shown.load(), 2);
    // A second server for the same name finds it taken by a live one.
    EXPECT_FALSE(InstanceServer::start("t-show", [] {}));
}

TEST(SingleInstance, LeavingStopsTheAnswers) {
    RuntimeFolder runtime;
    std::atomic<int> shown = 0;
    auto server = InstanceServer::start("t-leave", [&shown] { ++shown; });
    ASSERT_TRUE(server);
    EXPECT_TRUE(notify_running_instance("t-leave", "show"));
    server->stop();
    EXPECT_FALSE(notify_running_instance("t-leave", "show"));
    EXPECT_EQ(shown.load(), 1);
    EXPECT_FALSE(std::filesystem::exists(instance_socket_path("t-leave")));
}

TEST(SingleInstance, StaleSocketIsReplaced) {
    RuntimeFolder runtime;
    // A socket file left by an instance that died: bound, never served.
    int stale = bound_socket(instance_socket_path("t-stale"), false);
    ASSERT_GE(stale, 0);
    ::close(stale);
    EXPECT_FALSE(notify_running_instance("t-stale", "show"));
    std::atomic<int> shown = 0;
    auto server = InstanceServer::start("t-stale", [&shown] { ++shown; });
    ASSERT_TRUE(server);
    EXPECT_TRUE(notify_running_instance("t-stale", "show"));
    EXPECT_TRUE(wait_for(shown, 1));
}

TEST(SingleInstance, SquattedNameOrSharedFolderServesNothing) {
    RuntimeFolder runtime;
    std::ofstream(instance_socket_path("t-squat")) << "not a socket";
    EXPECT_FALSE(InstanceServer::start("t-squat", [] {}));
    EXPECT_FALSE(notify_running_instance("t-squat", "show"));
    EXPECT_TRUE(std::filesystem::exists(instance_socket_path("t-squat")));

    // A runtime folder others can write to is not trusted.
    ::chmod(runtime.path().c_str(), 0777);
    EXPECT_FALSE(InstanceServer::start("t-open", [] {}));
}

// Without a runtime folder from the session the folder under the host root is made, private.
TEST(SingleInstance, MissingRuntimeFolderIsMadePrivate) {
    qvwin::testing::TempHostRoot host;
    testing::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("USERNAME", "anna");
    auto server = InstanceServer::start("t-made", [] {});
    ASSERT_TRUE(server);
    struct stat info {};
    ASSERT_EQ(::lstat(instance_runtime_folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(notify_running_instance("t-made", "show"));
}

TEST(SingleInstance, SilentServerTimesOut) {
    RuntimeFolder runtime;
    // Listens but never answers: the client gives up after its read time-out.
    int fd = bound_socket(instance_socket_path("t-silent"), true);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(notify_running_instance("t-silent", "show"));
    ::close(fd);
}

}  // namespace
}  // namespace apps
