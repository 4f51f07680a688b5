/*
 * Blocks the signals first, since an unblocked one would by default end the process instead of
 * waiting in the descriptor.
 */
#include "winhost/computecore/hosted_vm/stop_signals.hpp"

#include <signal.h>
#include <sys/signalfd.h>

namespace hosted_vm {

int block_stop_signals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    return signalfd(-1, &stop, SFD_CLOEXEC);
}

}  // namespace hosted_vm
