// The flag the engine stops on: the serving pipe server's own, else the service's.
#pragma once

#include <atomic>

namespace engine {

// From now on set_registered_stop_flag sets stop.
void register_stop_flag(std::atomic<bool>& stop);
// Sets the running server's stop flag, else the service's.
void set_registered_stop_flag();

}  // namespace engine
