/*
 * Answers `hello` with a copy of the fixed greeting for the engine's role, then adds whether the
 * drives' VM exists and, if a needed component failed to load, why.
 */
#include "engine/core/greeting.hpp"

#include <array>

#include "engine/core/engine_names.hpp"

namespace engine {
namespace {

// What never changes for a role is built once, so a `hello` builds only what can change.
qvproto::TextMap fixed_greeting(const char* role) {
    std::array<qvproto::TextPair, 6> pairs{{
        {"protocol", std::to_string(kPipeProtocol)},
        {"version", std::string(kEngineVersion)},
        {"max_drives", std::to_string(kMaxDrives)},
        {"hotplug", "nbd"},
        {"platform", "windows"},
        {"role", role},
    }};
    return qvproto::text_map_from_pairs(pairs);
}

}  // namespace

qvproto::TextMap handle_hello(EngineState& engine) {
    bool running = false;
    {
        // The lock covers just this look at the pointer, so the answer may be out of date once
        // sent.
        std::lock_guard g(engine.drives_lock);
        running = engine.drives.vm != nullptr;
    }
    static const qvproto::TextMap disk_greeting = fixed_greeting("disk");
    static const qvproto::TextMap rescue_greeting = fixed_greeting("rescue");
    qvproto::TextMap greeting = engine.rescue ? rescue_greeting : disk_greeting;
    greeting.emplace("running", running ? "1" : "0");
    // One reason is reported: a failed `hcs` hides a failure of the guest images.
    if (!engine.hcs)
        greeting.emplace("unavailable", engine.hcs.error());
    else if (!engine.guest_images)
        greeting.emplace("unavailable", engine.guest_images.error());
    return greeting;
}

}  // namespace engine
