#include "winhost/computecore/hosted_vm/guest_call_list.hpp"

#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/syscall.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace hosted_vm {
namespace {

// The lists below were made by watching, not by guessing: tools/hosted-guest-calls runs every
// test that starts a hosted VM except the hostile guests' (the engine's rescues on every file
// system, RAID, LVM, LUKS, deep scans, imaging, undelete and drive letters, and the apps'
// rescues), with the launcher writing down each call, ioctl request and mount type the guest made that was
// not listed yet, and prints the lists (on the ASan test build, whose sanitizer runtime makes
// calls of its own; the release build's programs make fewer). Run it again when a road fails
// with "hosted guest: refused ...", and add what it prints. The few entries marked "not seen"
// come from reading the guest programs' code, for roads no test takes.
constexpr long kSystemCalls[] = {
    // Memory, threads and the C library's and sanitizers' start.
    SYS_brk, SYS_mmap, SYS_munmap, SYS_mprotect, SYS_madvise, SYS_arch_prctl, SYS_set_tid_address,
    SYS_set_robust_list, SYS_rseq, SYS_prlimit64, SYS_prctl, SYS_sigaltstack, SYS_futex,
    SYS_sched_yield, SYS_sched_getaffinity,
    // Processes, signals, time and identity.
    SYS_clone, SYS_clone3, SYS_vfork, SYS_exit, SYS_wait4, SYS_tgkill, SYS_getpid, SYS_getppid,
    SYS_gettid, SYS_setpgid, SYS_setsid, SYS_getuid, SYS_geteuid, SYS_getgid, SYS_getegid,
    SYS_setresuid, SYS_setresgid, SYS_setgroups, SYS_rt_sigaction, SYS_rt_sigprocmask,
    SYS_rt_sigreturn, SYS_rt_sigsuspend, SYS_pause, SYS_clock_nanosleep, SYS_clock_gettime,
    SYS_getrusage, SYS_sysinfo, SYS_uname, SYS_getrandom, SYS_umask,
    // Files and folders.
    SYS_read, SYS_writev, SYS_pread64, SYS_pwrite64, SYS_open, SYS_openat, SYS_creat, SYS_dup,
    SYS_dup2, SYS_lseek, SYS_fcntl, SYS_flock, SYS_newfstatat, SYS_statx, SYS_statfs, SYS_fstatfs,
    SYS_access, SYS_faccessat2, SYS_getdents, SYS_getdents64, SYS_mkdir, SYS_mkdirat, SYS_rmdir,
    SYS_unlink, SYS_unlinkat, SYS_rename, SYS_renameat2, SYS_link, SYS_readlink, SYS_readlinkat,
    SYS_chmod, SYS_fchmod, SYS_fchmodat, SYS_fchown, SYS_utimensat, SYS_ftruncate, SYS_fallocate,
    SYS_fsync, SYS_syncfs, SYS_fadvise64, SYS_splice, SYS_copy_file_range, SYS_chdir, SYS_fchdir,
    SYS_getcwd, SYS_mknodat, SYS_memfd_create, SYS_fgetxattr, 464,  /* getxattrat */ SYS_setxattr,
    SYS_lsetxattr, SYS_fsetxattr, SYS_io_setup, SYS_io_destroy, SYS_io_submit, SYS_io_getevents,
    // Devices and mounts.
    SYS_ioctl, SYS_mount, SYS_umount2,
    // Sockets, pipes and waiting.
    SYS_socket, SYS_connect, SYS_bind, SYS_listen, SYS_accept4, SYS_sendto, SYS_recvfrom,
    SYS_recvmsg, SYS_shutdown, SYS_getsockname, SYS_setsockopt, SYS_getsockopt, SYS_pipe2,
    SYS_eventfd2, SYS_poll,
    // The launcher's own before /init (listed from the start, so never written down), and the
    // kernel's restart of a sleep a signal cut short.
    SYS_sendmsg, SYS_close, SYS_execve, SYS_write, SYS_exit_group, SYS_restart_syscall,
    // Not seen, but in the guest programs' code on roads the suite does not take (a tool
    // stopped past its time, a restore's links, times and space).
    SYS_kill, SYS_symlink, SYS_symlinkat, SYS_fdatasync, SYS_sync, SYS_lgetxattr, SYS_socketpair,
    SYS_nanosleep,
    // Older or newer forms of calls listed above, with no reach of their own: a tool built
    // against another C library takes them in their place (busybox's mv took renameat where
    // coreutils' takes renameat2, and only a stopped deep scan's road showed it).
    SYS_renameat, SYS_linkat, SYS_fchownat, SYS_chown, SYS_lchown, SYS_dup3, SYS_pipe, SYS_select,
    SYS_pselect6, SYS_ppoll, SYS_epoll_create1, SYS_epoll_ctl, SYS_epoll_wait, SYS_epoll_pwait,
    SYS_stat, SYS_lstat, SYS_fstat, SYS_faccessat, SYS_getxattr, SYS_listxattr, SYS_llistxattr,
    SYS_flistxattr, SYS_readv, SYS_preadv, SYS_pwritev, SYS_preadv2, SYS_pwritev2, SYS_sendfile,
    SYS_getpgrp, SYS_getpgid, SYS_getsid, SYS_getgroups, SYS_getresuid, SYS_getresgid,
    SYS_setuid, SYS_setgid, SYS_alarm, SYS_getitimer, SYS_setitimer, SYS_gettimeofday, SYS_time,
    SYS_times, SYS_mremap, SYS_msync, SYS_mincore, SYS_truncate, SYS_utimes, SYS_utime,
    SYS_futimesat, SYS_getpriority, SYS_setpriority, SYS_timerfd_create, SYS_timerfd_settime,
    SYS_timerfd_gettime, SYS_signalfd4, SYS_sync_file_range, SYS_rt_sigtimedwait, SYS_tkill,
    SYS_accept, SYS_getpeername, SYS_waitid, SYS_clock_getres, SYS_sched_getparam,
    SYS_sched_getscheduler, 452,  /* fchmodat2 */
};

constexpr std::uint32_t kIoctls[] = {
    0x00000301,  // HDIO_GETGEO
    0x0000030d,  // HDIO_GET_IDENTITY
    0x0000031f,  // HDIO_DRIVE_CMD
    0x0000125d,  // BLKROSET
    0x0000125e,  // BLKROGET
    0x00001260,  // BLKGETSIZE
    0x00001261,  // BLKFLSBUF
    0x00001268,  // BLKSSZGET
    0x00001269,  // BLKPG
    0x0000127b,  // BLKPBSZGET
    0x0000127c,  // BLKDISCARDZEROES
    0x00002282,  // SG_GET_VERSION_NUM
    0x00004c00,  // LOOP_SET_FD
    0x00004c01,  // LOOP_CLR_FD
    0x00004c05,  // LOOP_GET_STATUS64
    0x00004c08,  // LOOP_SET_DIRECT_IO
    0x00004c0a,  // LOOP_CONFIGURE
    0x00004c82,  // LOOP_CTL_GET_FREE
    0x00005331,  // CDROM_GET_CAPABILITY
    0x00005395,  // CDROM_LAST_WRITTEN
    0x00005401,  // TCGETS
    0x00005403,  // TCSETSW
    0x00005413,  // TIOCGWINSZ
    0x0000ab08,  // NBD_DISCONNECT
    0x40081271,  // BLKBSZSET
    0x80041284,  // BLKGETZONESZ
    0x80081272,  // BLKGETSIZE64
    0x801c581f,  // FS_IOC_FSGETXATTR
    0x80200204,  // FDGETPRM
    0x80280215,  // FDGETFDCSTAT
};

constexpr std::string_view kMountTypes[] = {
    "btrfs",
    "ext4",
    "fuse",
    "fuse.kestrelvane-nbd",
    "fuseblk",
    "tmpfs",
    // Not seen: the guest agent's other volume types (this machine's kernel has no driver for
    // most, so no hosted road mounts them; on a kernel that has one the agent mounts it).
    "ext2", "ext3", "xfs", "vfat", "exfat", "ntfs3", "hfsplus", "apfs", "f2fs",
};

constexpr std::pair<long, std::string_view> kNames[] = {
#include "system_call_names.inc"
    // Newer than the kernel headers here.
    {451, "cachestat"}, {452, "fchmodat2"}, {453, "map_shadow_stack"}, {454, "futex_wake"},
    {455, "futex_wait"}, {456, "futex_requeue"}, {457, "statmount"}, {458, "listmount"},
    {459, "lsm_get_self_attr"}, {460, "lsm_set_self_attr"}, {461, "lsm_list_modules"},
    {462, "mseal"}, {463, "setxattrat"}, {464, "getxattrat"}, {465, "listxattrat"},
    {466, "removexattrat"}, {467, "open_tree_attr"}, {468, "file_getattr"}, {469, "file_setattr"},
};

}  // namespace

std::span<const long> guest_system_calls() { return kSystemCalls; }
std::span<const std::uint32_t> guest_ioctls() { return kIoctls; }

bool guest_system_call_listed(long number) { return std::ranges::find(kSystemCalls, number) != std::end(kSystemCalls); }
bool guest_ioctl_listed(std::uint32_t request) { return std::ranges::find(kIoctls, request) != std::end(kIoctls); }
bool guest_mount_type_listed(std::string_view type) {
    return !type.empty() && std::ranges::find(kMountTypes, type) != std::end(kMountTypes);
}

std::string_view system_call_name(long number) {
    for (const auto& [known, name] : kNames)
        if (known == number) return name;
    return "unknown";
}

}  // namespace hosted_vm
