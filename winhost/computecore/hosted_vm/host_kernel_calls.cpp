#include "winhost/computecore/hosted_vm/host_kernel_calls.hpp"

#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace hosted_vm {
namespace {

constexpr unsigned kRefuseReach = SECCOMP_RET_ERRNO | EPERM;
// clone3 keeps its flags in memory: as if the kernel had none, so the C library takes clone.
constexpr unsigned kAbsentCall = SECCOMP_RET_ERRNO | ENOSYS;
constexpr std::uint32_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                          CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP;

}  // namespace

std::vector<sock_filter> host_kernel_refusals() {
    std::vector<sock_filter> program;
#if defined(__x86_64__)
    const long refused[] = {SYS_open_by_handle_at, SYS_name_to_handle_at, SYS_fanotify_init,
                            SYS_inotify_init,      SYS_inotify_init1,     SYS_perf_event_open,
                            SYS_bpf,               SYS_keyctl,            SYS_add_key,
                            SYS_request_key,       SYS_unshare,           SYS_setns};
    for (long number : refused) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuseReach));
    }
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, kAbsentCall));
    // clone: the flags are the first argument.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 4));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kNamespaceFlags, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuseReach));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // ptrace: the request is the first argument; any other request acts only on a tracee the
    // caller already has.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 0, 5));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PTRACE_ATTACH, 2, 0));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PTRACE_SEIZE, 1, 0));
    program.push_back(BPF_STMT(BPF_JMP | BPF_JA, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuseReach));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#endif
    return program;
}

}  // namespace hosted_vm
