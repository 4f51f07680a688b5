/*
 * Ends rescues and decides who may end them. A stop request passes the owner check and then joins
 * the path that a lost connection takes too: end_rescue announces the stop, waits for the
 * operations lock, takes the session out of the shared map and tears it down piece by piece.
 * drives_lock covers just the map accesses, so the events and the slow teardown run without it.
 */
#include "engine/core/rescue_stop.hpp"
#include "qvproto/try.hpp"

#include <fmt/format.h>

namespace engine {

// The pointer leads into the map itself, so it is good only while the caller keeps drives_lock and
// the entry stays in place.
CommandResult<RescueSession*> find_own_rescue(std::map<std::string, RescueSession>& rescues, const std::string& id,
                                              const qvproto::ClientInfo& client, std::optional<uid_t> caller_uid) {
    auto found = rescues.find(id);
    if (found == rescues.end())
        return std::unexpected(command_failure(qvproto::StatusCode::NotFound, fmt::format("No rescue {}", id)));
    const auto& owner = found->second.record.owner;
    // An empty caller_uid compares unequal to every stored uid, so a caller whose user is unknown
    // gets NotOwner even with the right bundle id.
    if (owner.bundle_id != client.bundle_id || caller_uid != found->second.owner_uid)
        return std::unexpected(command_failure(qvproto::StatusCode::NotOwner,
                                               fmt::format("Rescue {} belongs to {}", id, owner.display_name),
                                               {{"owner", owner.bundle_id}, {"ownerName", owner.display_name}}));
    return &found->second;
}

CommandResult<void> handle_stop_rescue(EngineState& engine, const std::string& id, const qvproto::ClientInfo& client,
                                       std::optional<uid_t> caller_uid) {
    {
        std::lock_guard g(engine.drives_lock);
        // Only the outcome of the check is used: end_rescue takes drives_lock itself and looks the
        // id up again.
        auto own = find_own_rescue(engine.drives.rescues, id, client, caller_uid);
        KV_TRY(own);
    }
    end_rescue(engine, id, "closed");
    return {};
}

void end_rescue(EngineState& engine, const std::string& id, std::string_view reason) {
    qvproto::RescueRecord record;
    uid_t owner = 0;
    {
        std::lock_guard g(engine.drives_lock);
        auto found = engine.drives.rescues.find(id);
        if (found == engine.drives.rescues.end()) return;
        found->second.record.state = "stopping";
        record = found->second.record;
        owner = found->second.owner_uid;
    }
    broadcast_event(engine, qvproto::rescue_event("rescueChanged", record), owner);
    log_line(engine, fmt::format("Stopping rescue {} ({})", id, reason));

    auto operations = engine.operations_lock.lock();
    RescueSession session;
    {
        std::lock_guard g(engine.drives_lock);
        // While this call waited for the operations lock, another may have ended the same rescue,
        // so the earlier iterator cannot be reused. Whichever call erases the entry owns the
        // session and does the teardown; the other returns here without a second "rescueRemoved".
        auto found = engine.drives.rescues.find(id);
        if (found == engine.drives.rescues.end()) return;
        session = std::move(found->second);
        engine.drives.rescues.erase(found);
    }
    // A request of the app still waiting on the link ends with a connection failure.
    if (auto link = std::move(session.guest_link)) link->shutdown();
    // The letter goes while its guest agent still answers.
    session.letter.reset();
    // A VM whose reads of a source wait on a disk that does not answer ends only once they
    // end: the sources' connections go first.
    for (auto& exported : session.exports) end_serving(exported);
    if (auto vm = std::move(session.vm)) stop_utility_vm(*vm);
    // The label joins the id and the position: the second export of rescue "r1" is "r1/1".
    for (std::size_t i = 0; i < session.exports.size(); ++i)
        stop_export(session.exports[i], fmt::format("{}/{}", id, i), *engine.log);
    session.exports.clear();
    // Only once the disks are given back may another engine claim them.
    for (auto& claim : session.claims) qvwin::release_claim(claim);
    session.workspace_lock.reset();
    auto removed = qvproto::rescue_event("rescueRemoved", session.record);
    removed.reason = std::string(reason);
    broadcast_event(engine, removed, session.owner_uid);
}

std::vector<std::string> connection_rescue_ids(const std::map<std::string, RescueSession>& rescues,
                                               std::uint64_t connection_id) {
    std::vector<std::string> ids;
    for (const auto& [id, rescue] : rescues)
        if (rescue.owner_connection == connection_id) ids.push_back(id);
    return ids;
}

void end_connection_rescues(EngineState& engine, std::uint64_t connection_id) {
    std::vector<std::string> ids;
    {
        std::lock_guard g(engine.drives_lock);
        // The ids are copied out because end_rescue erases entries from this map, which would
        // break a loop running over it.
        ids = connection_rescue_ids(engine.drives.rescues, connection_id);
    }
    for (const auto& id : ids) {
        log_line(engine, fmt::format("{}: the app went away, ending the rescue", id));
        end_rescue(engine, id, "closed");
    }
}

}  // namespace engine
