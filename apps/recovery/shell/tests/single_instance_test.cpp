// The single-instance socket between two starts of the program, in one process: the server on
// its thread, the client on the test's.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "apps/recovery/shell/single_instance.hpp"
#include "qvwin/base/tests/test_support.hpp"

namespace apps {
namespace {

// A private runtime folder for the test, named in XDG_RUNTIME_DIR while it lives.
class RuntimeFolder {
  public:
    RuntimeFolder() {
        ::chmod(dir_.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    }
    ~RuntimeFolder() { ::unsetenv("XDG_RUNTIME_DIR"); }
    std::filesystem::path socket(const char* app_id) const {
        return dir_.path() / (std::string("kestrelvane-app-") + app_id);
    }
    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    qvwin::testing::TempDir dir_;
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
    ASSERT_TRUE(start_instance_server("t-show", [&shown] { ++shown; }));
    EXPECT_TRUE(notify_running_instance("t-show", "show"));
    EXPECT_TRUE(notify_running_instance("t-show", "show"));
    EXPECT_TRUE(wait_for(shown, 2));
    // Another line gets no answer and no action.
    EXPECT_FALSE(notify_running_instance("t-show", "hello"));
    EXPECT_EQ(shown.load(), 2);
    // A second server for the same name finds it taken by a live one.
    EXPECT_FALSE(start_instance_server("t-show", [] {}));
}

TEST(SingleInstance, StaleSocketIsReplaced) {
    RuntimeFolder runtime;
    // A socket file left by an instance that died: bound, never served.
    int stale = bound_socket(runtime.socket("t-stale"), false);
    ASSERT_GE(stale, 0);
    ::close(stale);
    EXPECT_FALSE(notify_running_instance("t-stale", "show"));
    std::atomic<int> shown = 0;
    ASSERT_TRUE(start_instance_server("t-stale", [&shown] { ++shown; }));
    EXPECT_TRUE(notify_running_instance("t-stale", "show"));
    EXPECT_TRUE(wait_for(shown, 1));
}

TEST(SingleInstance, SquattedNameOrSharedFolderServesNothing) {
    RuntimeFolder runtime;
    std::ofstream(runtime.socket("t-squat")) << "not a socket";
    EXPECT_FALSE(start_instance_server("t-squat", [] {}));
    EXPECT_FALSE(notify_running_instance("t-squat", "show"));
    EXPECT_TRUE(std::filesystem::exists(runtime.socket("t-squat")));

    // A runtime folder others can write to is not trusted at all.
    ::chmod(runtime.path().c_str(), 0777);
    EXPECT_FALSE(instance_socket_path("t-open").has_value());
    EXPECT_FALSE(start_instance_server("t-open", [] {}));
}

TEST(SingleInstance, SilentServerTimesOut) {
    RuntimeFolder runtime;
    // Listens but never answers: the client gives up after its read time-out.
    int fd = bound_socket(runtime.socket("t-silent"), true);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(notify_running_instance("t-silent", "show"));
    ::close(fd);
}

}  // namespace
}  // namespace apps
