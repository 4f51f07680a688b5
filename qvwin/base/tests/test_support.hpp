// Test support: a private host root, shell commands, loop devices and mounts that are
// always undone.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "qvwin/base/tests/temp_host_root.hpp"

namespace qvwin::testing {

inline int run(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string output_of(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

inline bool have_tool(const std::string& name) {
    return run("command -v " + name) == 0;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qvwin-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void make_sparse(const std::filesystem::path& p, std::uint64_t size) {
    int fd = ::open(p.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] int rc = ::ftruncate(fd, static_cast<off_t>(size));
        ::close(fd);
    }
}

inline bool can_use_loop_devices() {
    return ::geteuid() == 0 && std::filesystem::exists("/dev/loop-control") && have_tool("losetup");
}

// The disk sequence number of the device's present binding, new with every binding; 0 when
// the device cannot be asked.
inline std::uint64_t disk_sequence(const std::string& device) {
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t sequence = 0;
    if (fd >= 0 && ::ioctl(fd, BLKGETDISKSEQ, &sequence) != 0) sequence = 0;
    if (fd >= 0) ::close(fd);
    return sequence;
}

// A loop device over an image file with its partitions scanned (on the named device when one is
// given); detached when dropped.
class LoopDevice {
public:
    explicit LoopDevice(const std::filesystem::path& image, bool read_only = false, const std::string& at = "") {
        device_ = output_of(std::string("losetup --show ") + (at.empty() ? "--find " : at + " ") +
                            (read_only ? "--read-only " : "") + image.string() + " 2>/dev/null");
        if (ok()) sequence_ = disk_sequence(device_);
        // The kernel keeps a read-only mark through the detach: a killed earlier owner of the
        // device may have left one.
        if (ok() && !read_only) {
            int fd = ::open(device_.c_str(), O_RDONLY | O_CLOEXEC);
            int writable = 0;
            if (fd >= 0) ::ioctl(fd, BLKROSET, &writable);
            if (fd >= 0) ::close(fd);
        }
    }
    ~LoopDevice() { detach(); }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool ok() const { return device_.rfind("/dev/loop", 0) == 0; }
    const std::string& device() const { return device_; }
    // Only this binding is let go: the code under test may have detached the device already, and
    // another test on the machine may hold its number by now. The disk sequence number changes with
    // every binding, and the open descriptor keeps the binding from changing until the detach.
    // Keeping the read-only mark leaves the free device as a killed owner would.
    void detach(bool keep_read_only_mark = false) {
        if (ok()) {
            int fd = ::open(device_.c_str(), O_RDONLY | O_CLOEXEC);
            std::uint64_t sequence = 0;
            if (fd >= 0 && ::ioctl(fd, BLKGETDISKSEQ, &sequence) == 0 && sequence == sequence_) {
                // A read-only mark the code under test left outlives the detach.
                int writable = 0;
                if (!keep_read_only_mark) ::ioctl(fd, BLKROSET, &writable);
                ::ioctl(fd, LOOP_CLR_FD, 0);
            }
            if (fd >= 0) ::close(fd);
        }
        device_.clear();
    }

private:
    std::string device_;
    std::uint64_t sequence_ = 0;
};

// Moves the test program into a private mount namespace, so its mounts touch nothing else.
inline bool enter_private_mount_namespace() {
    static int state = -1;
    if (state < 0) {
        state = ::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    return state == 1;
}

class Mount {
public:
    Mount(const std::string& device, const std::filesystem::path& at, const std::string& options = "") : at_(at) {
        std::filesystem::create_directories(at);
        mounted_ = run("mount " + (options.empty() ? "" : "-o " + options + " ") + device + " " + at.string()) == 0;
    }
    ~Mount() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

// An active swap area on a device of the test's own; switched off when dropped.
class SwapArea {
public:
    explicit SwapArea(const std::string& device) : device_(device) {
        on_ = run("mkswap " + device_) == 0 && run("swapon " + device_) == 0;
    }
    ~SwapArea() {
        if (on_) run("swapoff " + device_);
    }
    SwapArea(const SwapArea&) = delete;
    SwapArea& operator=(const SwapArea&) = delete;
    bool ok() const { return on_; }

private:
    std::string device_;
    bool on_ = false;
};

}  // namespace qvwin::testing
