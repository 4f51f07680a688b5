/*
 * Ends rescues in two steps: the rescue is first marked and announced as stopping, then, once the
 * operations lock is free, taken out of the map and torn down outside drives_lock.
 */
#include "engine/core/rescue_hooks.hpp"

#include <vector>

#include <fmt/format.h>

namespace engine {

void end_rescue(EngineState& engine, const std::string& id, std::string_view reason) {
    qvproto::RescueRecord record;
    {
        std::lock_guard g(engine.drives_lock);
        auto found = engine.drives.rescues.find(id);
        if (found == engine.drives.rescues.end()) return;
        found->second.record.state = "stopping";
        record = found->second.record;
    }
    broadcast_event(engine, qvproto::rescue_event("rescueChanged", record));
    log_line(engine, fmt::format("Stopping rescue {} ({})", id, reason));

    auto operations = engine.operations_lock.lock();
    RescueSession session;
    {
        std::lock_guard g(engine.drives_lock);
        // Another ending may have finished while this one waited for the operations lock, so the
        // id is looked up again; only the one that takes the session tears it down.
        auto found = engine.drives.rescues.find(id);
        if (found == engine.drives.rescues.end()) return;
        session = std::move(found->second);
        engine.drives.rescues.erase(found);
    }
    // The VM goes first because it still uses the disks; the claims go last.
    if (auto vm = std::move(session.vm)) stop_utility_vm(*vm);
    session.export_disks.clear();
    // Only once the disks are given back may another engine claim them.
    for (auto& claim : session.claims) qvwin::release_claim(claim);
    auto removed = qvproto::rescue_event("rescueRemoved", session.record);
    removed.reason = std::string(reason);
    broadcast_event(engine, removed);
}

void end_connection_rescues(EngineState& engine, std::uint64_t connection_id) {
    // Ids are copied out first, since end_rescue takes drives_lock itself and erases from the map.
    std::vector<std::string> ids;
    {
        std::lock_guard g(engine.drives_lock);
        for (const auto& [id, rescue] : engine.drives.rescues)
            if (rescue.owner_connection == connection_id) ids.push_back(id);
    }
    for (const auto& id : ids) {
        log_line(engine, fmt::format("{}: the app went away, ending the rescue", id));
        end_rescue(engine, id, "closed");
    }
}

}  // namespace engine
