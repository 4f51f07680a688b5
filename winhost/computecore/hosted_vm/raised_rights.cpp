#include "winhost/computecore/hosted_vm/raised_rights.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/mount.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>
#include <vector>

#include "winhost/computecore/hosted_vm/guest_call_list.hpp"
#include "winhost/computecore/hosted_vm/guest_call_record.hpp"
#include "winhost/computecore/hosted_vm/host_kernel_calls.hpp"

namespace hosted_vm {
namespace {

constexpr unsigned kRaisingBits = S_ISUID | S_ISGID;
constexpr unsigned kCreating = O_CREAT | __O_TMPFILE;
constexpr unsigned kRefuse = SECCOMP_RET_ERRNO | EPERM;
// As if the kernel had no such call, so a tool takes its older road, which the filter sees.
constexpr unsigned kAbsent = SECCOMP_RET_ERRNO | ENOSYS;
// To the launcher, which reads what the registers only point to (FileCallSupervisor).
constexpr unsigned kSupervise = SECCOMP_RET_USER_NOTIF;
constexpr long kFchmodat2 = 452;
constexpr long kSetxattrat = 463;
// Refused ioctls. File flags such as immutable or append-only: the share's owner could no
// longer change or remove the file. Adding or removing loop devices: they are the host's, and
// one added stays after the VM (the guest takes a free one through LOOP_CTL_GET_FREE).
constexpr std::uint32_t kRefusedIoctls[] = {FS_IOC_SETFLAGS, FS_IOC32_SETFLAGS, FS_IOC_FSSETXATTR,
                                            LOOP_CTL_ADD, LOOP_CTL_REMOVE};
// mount() calls that give no mount flags of their own: a new bind or a move keeps the flags of
// the mount it comes from, a propagation change touches none. A remount sets them all anew.
constexpr std::uint32_t kKeepsMountFlags = MS_BIND | MS_MOVE | MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE;

// A call that sets a mode: its number, the argument holding the mode, the argument holding
// open flags when the mode counts only for a creation (-1: always), and what becomes of it
// with set-id bits.
struct ModeCall {
    long number;
    int mode;
    int flags;
    unsigned action;
};

// Calls judged whole: io_uring opens and changes files with no call the filter could look at,
// openat2 keeps its mode and mount_setattr its mount flags in a structure, fsopen and fspick
// their file system's type; the others keep in memory what counts (for bind: the socket's path).
struct WholeCall {
    long number;
    unsigned action;
};

// A call that makes a file of the kind in its mode argument.
struct NodeCall {
    long number;
    int mode;
};

constexpr std::uint32_t argument(int index) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(index));
}

sock_filter statement(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t yes, std::uint8_t no) {
    return BPF_JUMP(code, k, yes, no);
}

// The last checks, which every call the filter would let through passes: its number, and an
// ioctl's request, must be on the lists (guest_call_list.hpp); anything else goes to the
// launcher, which refuses it and says so (or, recording, writes it down and lets it run).
enum class Listed : std::uint32_t { kCall, kIoctl };

// Where each jump to one of the last checks stands, to be aimed once they are placed.
struct ListedJumps {
    std::vector<std::pair<std::size_t, Listed>> at;
    sock_filter to(std::vector<sock_filter>& program, Listed check) {
        at.emplace_back(program.size(), check);
        return statement(BPF_JMP | BPF_JA, 0);
    }
};

std::vector<std::uint32_t> sorted_unique(std::vector<std::uint32_t> values) {
    const std::set<std::uint32_t> unique(values.begin(), values.end());
    return {unique.begin(), unique.end()};
}

void append_listed_checks(std::vector<sock_filter>& program, ListedJumps& jumps) {
    std::vector<std::uint32_t> calls, ioctls;
    for (long number : guest_system_calls()) calls.push_back(static_cast<std::uint32_t>(number));
    for (long number : recorded_system_calls()) calls.push_back(static_cast<std::uint32_t>(number));
    for (std::uint32_t request : guest_ioctls()) ioctls.push_back(request);
    for (std::uint32_t request : recorded_ioctls()) ioctls.push_back(request);
    const std::size_t ioctl_check = program.size();
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, argument(1)));
    for (std::uint32_t request : sorted_unique(ioctls)) {
        program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, request, 0, 1));
        // On to the call's own check below.
        program.push_back(statement(BPF_JMP | BPF_JA, 0));
        jumps.at.emplace_back(program.size() - 1, Listed::kCall);
    }
    program.push_back(statement(BPF_RET | BPF_K, kSupervise));
    const std::size_t call_check = program.size();
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (std::uint32_t number : sorted_unique(calls)) {
        program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
        program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    program.push_back(statement(BPF_RET | BPF_K, kSupervise));
    for (const auto& [from, check] : jumps.at)
        program[from].k = static_cast<std::uint32_t>((check == Listed::kCall ? call_check : ioctl_check) - from - 1);
}

}  // namespace

int forbid_raising_rights() {
#if defined(__x86_64__)
    const WholeCall whole[] = {
        {SYS_io_uring_setup, kAbsent}, {SYS_openat2, kAbsent},   {kSetxattrat, kAbsent},
        {SYS_setxattr, kSupervise},    {SYS_lsetxattr, kSupervise}, {SYS_fsetxattr, kSupervise},
        {SYS_bind, kSupervise},        {SYS_mount_setattr, kAbsent},
        // A new file system's type, or the one reconfigured, lies in memory: tools take mount().
        {SYS_fsopen, kAbsent},         {SYS_fspick, kAbsent},
    };
    const ModeCall calls[] = {
        {SYS_chmod, 1, -1, kSupervise},    {SYS_fchmod, 1, -1, kSupervise},
        {SYS_fchmodat, 2, -1, kSupervise}, {kFchmodat2, 2, -1, kSupervise},
        {SYS_creat, 1, -1, kRefuse},       {SYS_mknod, 1, -1, kRefuse},
        {SYS_mknodat, 2, -1, kRefuse},     {SYS_open, 2, 1, kRefuse},
        {SYS_openat, 3, 2, kRefuse},
    };
    const NodeCall nodes[] = {{SYS_mknod, 1}, {SYS_mknodat, 2}};
    std::vector<sock_filter> program = {
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        statement(BPF_RET | BPF_K, kRefuse),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        // The x32 numbers reach the same calls.
        jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),
        statement(BPF_RET | BPF_K, kRefuse),
    };
    ListedJumps listed;
    const std::vector<sock_filter> host_reach = host_kernel_refusals();
    program.insert(program.end(), host_reach.begin(), host_reach.end());
    for (const WholeCall& call : whole) {
        program.push_back(
            jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number), 0, 1));
        program.push_back(statement(BPF_RET | BPF_K, call.action));
    }
    // Every new mount the guest makes is nodev (a file system image or a share it mounts could
    // hold a node of any host disk), and goes with every remount to the launcher, which reads its
    // type and judges what a remount changes. A bind or a move keeps its flags.
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_mount, 0, 14));
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, argument(3)));
    // The kernel drops the old magic number in the high half, whose bits read as propagation flags.
    program.push_back(statement(BPF_MISC | BPF_TAX, 0));
    program.push_back(statement(BPF_ALU | BPF_AND | BPF_K, MS_MGC_MSK));
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, MS_MGC_VAL, 0, 3));
    program.push_back(statement(BPF_MISC | BPF_TXA, 0));
    program.push_back(statement(BPF_ALU | BPF_AND | BPF_K, ~MS_MGC_MSK));
    program.push_back(statement(BPF_JMP | BPF_JA, 1));
    program.push_back(statement(BPF_MISC | BPF_TXA, 0));
    program.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, MS_REMOUNT, 4, 0));
    program.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, kKeepsMountFlags, 2, 0));
    program.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, MS_NODEV, 2, 0));
    program.push_back(statement(BPF_RET | BPF_K, kRefuse));
    program.push_back(listed.to(program, Listed::kCall));
    program.push_back(statement(BPF_RET | BPF_K, kSupervise));
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsmount, 0, 4));
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, argument(2)));
    program.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, MOUNT_ATTR_NODEV, 1, 0));
    program.push_back(statement(BPF_RET | BPF_K, kRefuse));
    program.push_back(listed.to(program, Listed::kCall));
    // An ioctl other than these goes on to the listed requests after the load, the commands and
    // the three exits: on, refuse, supervise.
    constexpr std::size_t refused = std::size(kRefusedIoctls);
    constexpr std::size_t bindings = std::size(kIoctlsDoneByLauncher);
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0,
                           static_cast<std::uint8_t>(refused + bindings + 4)));
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, argument(1)));
    for (std::size_t i = 0; i < refused; ++i)
        program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kRefusedIoctls[i],
                               static_cast<std::uint8_t>(refused - i + bindings), 0));
    for (std::size_t i = 0; i < bindings; ++i)
        program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kIoctlsDoneByLauncher[i],
                               static_cast<std::uint8_t>(bindings - i + 1), 0));
    program.push_back(listed.to(program, Listed::kIoctl));
    program.push_back(statement(BPF_RET | BPF_K, kRefuse));
    program.push_back(statement(BPF_RET | BPF_K, kSupervise));
    // A node is made by the launcher, and only in the guest's /dev; a plain file goes on to the
    // mode checks below; any other kind (a character device or a FIFO) the guest never makes.
    for (const NodeCall& call : nodes) {
        program.push_back(
            jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number), 0, 8));
        program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, argument(call.mode)));
        program.push_back(statement(BPF_ALU | BPF_AND | BPF_K, S_IFMT));
        program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, S_IFBLK, 2, 0));
        program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 3, 0));
        program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, S_IFREG, 2, 1));
        program.push_back(statement(BPF_RET | BPF_K, kSupervise));
        program.push_back(statement(BPF_RET | BPF_K, kRefuse));
        program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    }
    for (const ModeCall& call : calls) {
        const bool creation_only = call.flags >= 0;
        program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number), 0,
                               creation_only ? 6 : 4));
        if (creation_only) {
            program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, argument(call.flags)));
            program.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, kCreating, 0, 3));
        }
        program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, argument(call.mode)));
        program.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, kRaisingBits, 0, 1));
        program.push_back(statement(BPF_RET | BPF_K, call.action));
        program.push_back(listed.to(program, Listed::kCall));
    }
    program.push_back(listed.to(program, Listed::kCall));
    append_listed_checks(program, listed);
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
#else
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace hosted_vm
