// Entry of every test program. The environment is set here rather than by CTest so that a test
// run by hand behaves the same: no test ever sees the machine's real disks, and the sanitizer
// reports of the programs a test starts carry their stacks.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// This toolchain's leak checker misreads the dynamic TLS of the libraries a program loads (Qt's
// plugins among them) and can crash in its scan at exit after every case passed; it is told not
// to follow that TLS.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

// libfuse keeps a listed folder's entries until the kernel releases the folder; a file system
// taken down while that release is still queued never gets it, and the entries stay with libfuse.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

// Test programs run side by side. A process that makes a mount namespace copies every mount its
// own namespace has, and the copy keeps those file systems, and so their loop devices, busy; a
// hosted VM does so as it starts. The mounts of this program and of all it starts (engines,
// VMs, FUSE servers) therefore live in a namespace of its own, which no other test copies.
namespace {
void enter_own_mount_namespace() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return;
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}
}  // namespace

int main(int argc, char** argv) {
    enter_own_mount_namespace();
    ::setenv("KESTRELVANE_LISTED_DISKS_ONLY", "1", 1);
    ::setenv("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1", 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
