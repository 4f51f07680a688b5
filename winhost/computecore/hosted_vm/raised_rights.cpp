#include "winhost/computecore/hosted_vm/raised_rights.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hosted_vm {
namespace {

constexpr unsigned kRaisingBits = S_ISUID | S_ISGID;
constexpr unsigned kCreating = O_CREAT | __O_TMPFILE;
constexpr unsigned kRefuse = SECCOMP_RET_ERRNO | EPERM;

// A call that sets a mode: its number, the argument holding the mode, and the argument holding
// open flags when the mode counts only for a creation (-1: always).
struct ModeCall {
    long number;
    int mode;
    int flags;
};

constexpr std::uint32_t argument(int index) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(index));
}

sock_filter statement(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t yes, std::uint8_t no) {
    return BPF_JUMP(code, k, yes, no);
}

}  // namespace

bool forbid_raising_rights() {
    if (prctl(PR_CAPBSET_DROP, CAP_SETFCAP, 0, 0, 0) != 0) return false;
#if defined(__x86_64__)
    const ModeCall calls[] = {
        {SYS_chmod, 1, -1}, {SYS_fchmod, 1, -1},  {SYS_fchmodat, 2, -1}, {452 /* fchmodat2 */, 2, -1},
        {SYS_creat, 1, -1}, {SYS_mknod, 1, -1},   {SYS_mknodat, 2, -1},  {SYS_open, 2, 1},
        {SYS_openat, 3, 2},
    };
    std::vector<sock_filter> program = {
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        statement(BPF_RET | BPF_K, kRefuse),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        // The x32 numbers reach the same calls.
        jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),
        statement(BPF_RET | BPF_K, kRefuse),
    };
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
        program.push_back(statement(BPF_RET | BPF_K, kRefuse));
        program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
#else
    return true;
#endif
}

}  // namespace hosted_vm
