// A VM's folder is its live launcher's, and its loop devices are let go by the bindings the VM
// had, never by number alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "qvwin/base/fd.hpp"
#include "qvwin/base/tests/test_support.hpp"
#include "qvwin/compute/vm_folder_hold.hpp"

namespace {

namespace fs = std::filesystem;
using qvwin::testing::disk_sequence;
using qvwin::testing::LoopDevice;

std::string name_of(const LoopDevice& loop) {
    return fs::path(loop.device()).filename().string();
}

std::string sysfs(const LoopDevice& loop, const std::string& attribute) {
    return qvwin::testing::output_of("cat /sys/block/" + name_of(loop) + "/" + attribute +
                                     " 2>/dev/null");
}

void mark_read_only(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    int read_only = 1;
    if (fd >= 0) ::ioctl(fd, BLKROSET, &read_only);
    if (fd >= 0) ::close(fd);
}

// The binding `sequence` of `device` is gone within 5 s. A detach while another process on the
// machine has the device open (a probe of every disk) happens when that process closes it, and
// another test may bind the number right after: the binding is looked at, not the number.
bool let_go_soon(const std::string& device, std::uint64_t sequence) {
    const std::string bound = "/sys/block/" + fs::path(device).filename().string() + "/loop";
    for (int i = 0; i < 100; ++i) {
        if (!fs::exists(bound) || disk_sequence(device) != sequence) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The device's binding recorded as the VM's, as the launcher records one it made for the guest.
void record_as_vms(const fs::path& vm_dir, const LoopDevice& loop) {
    qvwin::Fd device(::open(loop.device().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(device) << loop.device();
    qvwin::record_vm_loop_binding(vm_dir.string(), device.get());
}

// The VM still holds one device, let go of another (by autoclear, say) and a third was let go
// and bound again by another user meanwhile: the first is detached, the second only loses its
// read-only mark, the third keeps its binding and its mark.
TEST(VmFolderHold, OnlyTheVmsOwnBindingsAreLetGoAndEveryOneLosesItsReadOnlyMark) {
    if (!qvwin::testing::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
    qvwin::testing::TempDir dir;
    const fs::path vm_dir = dir.path() / "vm";
    fs::create_directories(vm_dir / "dev");
    qvwin::testing::make_sparse(dir.path() / "disk.img", 1 << 20);
    auto held = std::make_unique<LoopDevice>(dir.path() / "disk.img");
    auto let_go = std::make_unique<LoopDevice>(dir.path() / "disk.img");
    auto taken = std::make_unique<LoopDevice>(dir.path() / "disk.img");
    ASSERT_TRUE(held->ok() && let_go->ok() && taken->ok());
    for (const auto* loop : {held.get(), let_go.get(), taken.get()}) {
        mark_read_only(loop->device());
        record_as_vms(vm_dir, *loop);
    }

    // Let go with its mark, as the kernel leaves it. The free number is never marked afterwards:
    // another test may have bound it by then, and would find its own disk read-only.
    const std::string let_go_name = name_of(*let_go);
    let_go->detach(/*keep_read_only_mark=*/true);
    let_go.reset();
    const std::string taken_device = taken->device();
    taken.reset();
    LoopDevice other_user(dir.path() / "disk.img", false, taken_device);
    if (!other_user.ok()) GTEST_SKIP() << "another test took " << taken_device << " meanwhile";
    mark_read_only(other_user.device());
    const auto let_go_bound = [&] { return fs::exists("/sys/block/" + let_go_name + "/loop"); };
    const bool free_before = !let_go_bound();

    const std::uint64_t held_sequence = disk_sequence(held->device());
    const std::size_t released = qvwin::release_recorded_loops(vm_dir.string());
    // Another test on the machine may bind the let-go number at any moment, and then its mark
    // is theirs to clear; only a number free throughout must be counted and unmarked.
    if (free_before && !let_go_bound()) {
        EXPECT_EQ(released, 2u);
        EXPECT_EQ(qvwin::testing::output_of("cat /sys/block/" + let_go_name + "/ro"), "0");
    } else {
        EXPECT_TRUE(released == 1u || released == 2u) << released;
    }
    EXPECT_TRUE(let_go_soon(held->device(), held_sequence)) << held->device() << " is still bound";
    EXPECT_TRUE(fs::exists("/sys/block/" + name_of(other_user) + "/loop"));
    EXPECT_EQ(sysfs(other_user, "ro"), "1");
}

// A VM that lets a device go and binds it again (the guest takes the first free one): the new
// binding is the VM's too, and goes with the VM.
TEST(VmFolderHold, ADeviceTheVmBoundAgainIsLetGoToo) {
    if (!qvwin::testing::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
    qvwin::testing::TempDir dir;
    const fs::path vm_dir = dir.path() / "vm";
    fs::create_directories(vm_dir / "dev");
    qvwin::testing::make_sparse(dir.path() / "disk.img", 1 << 20);
    auto first = std::make_unique<LoopDevice>(dir.path() / "disk.img");
    ASSERT_TRUE(first->ok());
    const std::string device = first->device();
    record_as_vms(vm_dir, *first);
    first.reset();
    LoopDevice again(dir.path() / "disk.img", false, device);
    if (!again.ok()) GTEST_SKIP() << "another test took the device meanwhile";
    record_as_vms(vm_dir, again);

    const std::uint64_t sequence = disk_sequence(again.device());
    EXPECT_EQ(qvwin::release_recorded_loops(vm_dir.string()), 1u);
    EXPECT_TRUE(let_go_soon(again.device(), sequence)) << device << " is still bound";
}

// A binding the launcher began for the guest and never recorded as made (it was killed in
// between) is the VM's while the device reads the file it was begun with, and not once the
// device reads another user's file (they took the device). One recorded as failed is never the
// VM's, even when the share's owner later binds the device to that same file.
TEST(VmFolderHold, ABindingBegunForTheVmIsItsOnlyWhileItReadsTheFileBegunWith) {
    if (!qvwin::testing::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices";
    qvwin::testing::TempDir dir;
    const fs::path vm_dir = dir.path() / "vm";
    fs::create_directories(vm_dir / "dev");
    const fs::path guests = dir.path() / "guests.img";
    const fs::path theirs = dir.path() / "theirs.img";
    qvwin::testing::make_sparse(guests, 1 << 20);
    qvwin::testing::make_sparse(theirs, 1 << 20);
    LoopDevice made(guests);
    LoopDevice other_user(theirs);
    LoopDevice owner_later(guests);
    ASSERT_TRUE(made.ok() && other_user.ok() && owner_later.ok());
    qvwin::Fd guest_file(::open(guests.c_str(), O_RDWR | O_CLOEXEC));
    for (const LoopDevice* loop : {&made, &other_user, &owner_later}) {
        qvwin::Fd device(::open(loop->device().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(device && guest_file);
        EXPECT_TRUE(
            qvwin::record_vm_loop_binding_begun(vm_dir.string(), device.get(), guest_file.get()));
        if (loop == &owner_later) qvwin::record_vm_loop_binding_failed(vm_dir.string(), device.get());
    }
    EXPECT_FALSE(
        qvwin::record_vm_loop_binding_begun(vm_dir.string(), guest_file.get(), guest_file.get()))
        << "a plain file taken for a loop device";

    const std::uint64_t made_sequence = disk_sequence(made.device());
    EXPECT_EQ(qvwin::release_recorded_loops(vm_dir.string()), 1u);
    EXPECT_TRUE(let_go_soon(made.device(), made_sequence)) << made.device() << " is still bound";
    EXPECT_TRUE(fs::exists("/sys/block/" + name_of(other_user) + "/loop"));
    EXPECT_TRUE(fs::exists("/sys/block/" + name_of(owner_later) + "/loop"))
        << "a failed binding counted as the VM's";
}

int file_flags(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = -1;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
    if (fd >= 0) ::close(fd);
    return flags;
}

bool set_immutable(const fs::path& file, bool immutable) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return done;
}

// A source its launcher marked immutable and was then killed with: whoever clears up after the VM
// takes the mark off, but only from the file recorded, not from another one at its name since.
TEST(VmFolderHold, RecordedImmutableMarksGoOnlyFromTheFilesRecorded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    qvwin::testing::TempDir dir;
    const fs::path vm_dir = dir.path() / "vm";
    fs::create_directories(vm_dir);
    const fs::path source = dir.path() / "source.img";
    const fs::path replaced = dir.path() / "replaced.img";
    for (const fs::path& file : {source, replaced}) {
        qvwin::testing::make_sparse(file, 4096);
        if (!set_immutable(file, true)) GTEST_SKIP() << "the file system has no immutable flag";
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        qvwin::record_immutable_file(vm_dir.string(), fd, file.string());
        ::close(fd);
    }
    // The second name now holds another file, marked by someone else.
    const fs::path other = dir.path() / "other.img";
    qvwin::testing::make_sparse(other, 4096);
    ASSERT_TRUE(set_immutable(replaced, false));
    fs::rename(other, replaced);
    ASSERT_TRUE(set_immutable(replaced, true));

    EXPECT_EQ(qvwin::release_recorded_immutable_files(vm_dir.string()), 1u);
    EXPECT_EQ(file_flags(source) & FS_IMMUTABLE_FL, 0);
    EXPECT_NE(file_flags(replaced) & FS_IMMUTABLE_FL, 0);
    set_immutable(replaced, false);  // so the temporary folder can go
}

// The state letter of /proc/<pid>/stat ('Z' for a process whose main thread ended).
char process_state(pid_t pid) {
    const std::string stat =
        qvwin::testing::output_of("cat /proc/" + std::to_string(pid) + "/stat 2>/dev/null");
    const auto name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

// A launcher killed while a thread of it waits in the kernel (on its VM's FUSE connection, which
// nobody serves) keeps its folder's lock, with nobody left to clear up: its folder counts as held
// no longer, so whoever clears up after killed launchers takes it on (and its abort lets that
// thread go).
TEST(VmFolderHold, AFolderWhoseLaunchersMainThreadEndedIsHeldNoLonger) {
    qvwin::testing::TempDir dir;
    const std::string vm_dir = (dir.path() / "vm" / "left").string();
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        if (!qvwin::make_held_vm_folder(vm_dir)) ::_exit(1);
        std::thread([] {
            for (;;) ::pause();
        }).detach();
        char byte = 0;
        if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(1);
        ::syscall(SYS_exit, 0);  // the main thread alone, as a kill leaves it
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_TRUE(qvwin::vm_folder_held(vm_dir)) << "a live launcher's folder";

    ASSERT_EQ(::write(go[1], "g", 1), 1);
    for (int i = 0; i < 500 && process_state(launcher) != 'Z'; ++i) ::usleep(10'000);
    EXPECT_EQ(process_state(launcher), 'Z');
    EXPECT_FALSE(qvwin::vm_folder_held(vm_dir));

    ::kill(launcher, SIGKILL);
    ::waitpid(launcher, nullptr, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
