// A loop device over a FUSE file whose server stopped answering: the questions about loop devices
// (which one an image lies behind, an image's claim) answer within their bound, and the program
// that asked them ends at once, its sanitizers' checks at exit included.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "qvwin/base/tests/test_support.hpp"
#include "qvwin/disks/block_devices.hpp"
#include "qvwin/disks/disk_claims.hpp"

namespace qvwin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr off_t kServedBytes = 1 << 20;

// One file, /disk, of zeros; every attribute asked again each time, so a stopped server holds
// every question about the file.
int served_getattr(const char* path, struct stat* st, fuse_file_info*) {
    *st = {};
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, "/disk") != 0) return -ENOENT;
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = kServedBytes;
    return 0;
}
int served_open(const char* path, fuse_file_info*) {
    return std::strcmp(path, "/disk") == 0 ? 0 : -ENOENT;
}
int served_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    if (offset >= kServedBytes) return 0;
    const auto n = std::min<size_t>(size, static_cast<size_t>(kServedBytes - offset));
    std::memset(buffer, 0, n);
    return static_cast<int>(n);
}
void* served_init(fuse_conn_info*, fuse_config* config) {
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

// The file system of /disk, served by a child process of its own until stopped.
class ServedFile {
  public:
    explicit ServedFile(const fs::path& at) : at_(at) {
        fs::create_directories(at_);
        server_ = ::fork();
        if (server_ == 0) {
            fuse_operations operations{};
            operations.getattr = served_getattr;
            operations.open = served_open;
            operations.read = served_read;
            operations.init = served_init;
            std::string name = "stalled-disk", foreground = "-f", single = "-s",
                        point = at_.string();
            char* argv[] = {name.data(), foreground.data(), single.data(), point.data(), nullptr};
            ::_exit(fuse_main(4, argv, &operations, nullptr));
        }
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (server_ > 0 && !ok() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~ServedFile() {
        stop();
        ::umount2(at_.c_str(), MNT_DETACH);
    }
    ServedFile(const ServedFile&) = delete;
    ServedFile& operator=(const ServedFile&) = delete;

    bool ok() const {
        struct stat st {};
        return ::stat(file().c_str(), &st) == 0 && st.st_size == kServedBytes;
    }
    fs::path file() const { return at_ / "disk"; }
    // From here on the file's questions wait for a server that does not run.
    void pause() const { ::kill(server_, SIGSTOP); }
    // The connection goes with the server: what waited on it fails.
    void stop() {
        if (server_ <= 0) return;
        ::kill(server_, SIGKILL);
        ::waitpid(server_, nullptr, 0);
        server_ = -1;
    }

  private:
    fs::path at_;
    pid_t server_ = -1;
};

struct Ending {
    bool ended = false;
    int status = 0;
};

// Runs `ask` in a child that then ends as a program ends; whether it ended within `bound`.
Ending ended_within(const std::function<bool()>& ask, std::chrono::seconds bound) {
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) std::exit(ask() ? 0 : 1);
    Ending ending;
    while (Clock::now() - start < bound) {
        if (::waitpid(child, &ending.status, WNOHANG) == child) {
            ending.ended = true;
            return ending;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return ending;
}

TEST(StalledBacking, LoopQuestionsAnswerAndTheProgramEnds) {
    if (!testing::can_use_loop_devices() || !fs::exists("/dev/fuse"))
        GTEST_SKIP() << "needs root, loop devices and FUSE";
    ASSERT_TRUE(testing::enter_private_mount_namespace());
    testing::TempDir dir;
    ServedFile served(dir.path() / "served");
    ASSERT_TRUE(served.ok()) << "the FUSE file was not served";
    testing::LoopDevice stalled(served.file(), true);
    ASSERT_TRUE(stalled.ok()) << "losetup failed";
    // Whatever fails below, the server goes before the loop device is let go.
    struct StopFirst {
        ServedFile& served;
        ~StopFirst() { served.stop(); }
    } stop_first{served};

    const fs::path image = dir.path() / "image.img", loose = dir.path() / "loose.img";
    testing::make_sparse(image, 1 << 20);
    testing::make_sparse(loose, 1 << 20);
    testing::LoopDevice behind(image);
    ASSERT_TRUE(behind.ok()) << "losetup failed";
    struct stat image_status {
    }, loose_status{};
    ASSERT_EQ(::stat(image.c_str(), &image_status), 0);
    ASSERT_EQ(::stat(loose.c_str(), &loose_status), 0);
    const std::string behind_name = fs::path(behind.device()).filename();
    served.pause();

    // An image behind a loop device, one behind none, and a claim's question; each twice, the
    // second time with the first's threads (if any) still out.
    const Ending ending = ended_within(
        [&] {
            // No question may wait out its bound: none goes to the stalled file's file system.
            bool waited_out = false;
            set_device_notice([&](const std::string&) { waited_out = true; });
            for (int round = 0; round < 2; ++round) {
                if (loop_device_backed_by(image_status.st_dev, image_status.st_ino) != behind_name)
                    return false;
                if (loop_device_backed_by(loose_status.st_dev, loose_status.st_ino)) return false;
                if (!claim_id(loose.string()).starts_with("img-")) return false;
            }
            return !waited_out;
        },
        std::chrono::seconds(15));
    ASSERT_TRUE(ending.ended) << "the program that asked did not end within 15 s";
    EXPECT_TRUE(WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0)
        << "status " << ending.status;
}

}  // namespace
}  // namespace qvwin
