/*
 * Calls note() on a thread of its own, at an interval and on request. lock_ guards the flags but
 * is released during the look, so watch(), look_again() and stop() can go on while one waits.
 */
#include "winhost/computecore/hosted_vm/vm_look.hpp"

#include <chrono>

namespace hosted_vm {

VmLook::VmLook(int interval_ms) : interval_ms_(interval_ms), thread_([this] { run(); }) {}

VmLook::~VmLook() { stop(); }

void VmLook::watch(VmFuseConnections& connections) {
    std::lock_guard guard(lock_);
    connections_ = &connections;
    due_ = true;
    wake_.notify_one();
}

void VmLook::look_again() {
    std::lock_guard guard(lock_);
    due_ = true;
    wake_.notify_one();
}

void VmLook::run() {
    std::unique_lock guard(lock_);
    while (!stopping_) {
        if (connections_ != nullptr) {
            // Cleared before the look, so a request made during note() leaves it set and the wait
            // below returns at once.
            due_ = false;
            guard.unlock();
            connections_->note();
            guard.lock();
            wake_.wait_for(guard, std::chrono::milliseconds(interval_ms_), [this] { return due_ || stopping_; });
        } else {
            wake_.wait(guard, [this] { return due_ || stopping_; });
        }
    }
    ended_ = true;
    looked_.notify_all();
}

void VmLook::stop() {
    std::unique_lock guard(lock_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake_.notify_one();
    while (!looked_.wait_for(guard, std::chrono::milliseconds(200), [this] { return ended_; })) {
        VmFuseConnections* connections = connections_;
        // Released for the abort, since run() needs the lock after note() to set ended_.
        guard.unlock();
        if (connections != nullptr) connections->abort_without_waiting();
        guard.lock();
    }
    guard.unlock();
    thread_.join();
}

}  // namespace hosted_vm
