#include "engine/core/greeting.hpp"

#include <array>

#include "engine/core/engine_names.hpp"

namespace engine {

qvproto::TextMap handle_hello(EngineState& engine) {
    bool running = false;
    {
        std::lock_guard g(engine.drives_lock);
        running = engine.drives.vm != nullptr;
    }
    std::array<qvproto::TextPair, 7> pairs{{
        {"protocol", std::to_string(kPipeProtocol)},
        {"version", std::string(kEngineVersion)},
        {"max_drives", std::to_string(kMaxDrives)},
        {"hotplug", "nbd"},
        {"running", running ? "1" : "0"},
        {"platform", "windows"},
        {"role", engine.rescue ? "rescue" : "disk"},
    }};
    auto greeting = qvproto::text_map_from_pairs(pairs);
    if (!engine.hcs)
        greeting["unavailable"] = engine.hcs.error();
    else if (!engine.guest_images)
        greeting["unavailable"] = engine.guest_images.error();
    return greeting;
}

}  // namespace engine
