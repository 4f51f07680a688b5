/*
 * Blocks SIGINT and SIGTERM in the caller before creating the thread, because a new thread
 * inherits its creator's mask, then restores the saved mask whether or not creation threw.
 */
#include "guest/agent/core/detached_threads.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace vellumd {

bool start_detached(std::function<void()> body) {
    sigset_t stop, saved;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &saved);
    bool started = true;
    try {
        std::thread(std::move(body)).detach();
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return started;
}

}  // namespace vellumd
