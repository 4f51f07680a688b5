/*
 * Keeps one process-wide pointer to the flag that stops the engine, guarded by a mutex as
 * registering and setting may come from different threads.
 */
#include "engine/core/stop_flag.hpp"

#include <mutex>

#include "qvwin/service/service_shell.hpp"

namespace engine {
namespace {

struct StopFlagSlot {
    std::mutex lock;
    std::atomic<bool>* flag = nullptr;
};

StopFlagSlot& stop_flag_slot() {
    static StopFlagSlot slot;
    return slot;
}

}  // namespace

void register_stop_flag(std::atomic<bool>& stop) {
    std::lock_guard g(stop_flag_slot().lock);
    // Only the address is kept, so the flag must outlive later calls to set_registered_stop_flag.
    stop_flag_slot().flag = &stop;
}

void set_registered_stop_flag() {
    std::lock_guard g(stop_flag_slot().lock);
    auto* flag = stop_flag_slot().flag != nullptr ? stop_flag_slot().flag : &qvwin::service_stop_flag();
    flag->exchange(true);
}

}  // namespace engine
