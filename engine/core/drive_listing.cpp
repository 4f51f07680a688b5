/*
 * Copies the records of served drives and rescues out of the engine's tables while drives_lock is
 * held, so the results stay usable after the lock is gone; the variants that take a caller keep
 * the entries whose owner_uid matches.
 */
#include "engine/core/drive_listing.hpp"

namespace engine {

std::vector<qvproto::DriveRecord> handle_list_drives(EngineState& engine, std::optional<uid_t> caller) {
    std::vector<qvproto::DriveRecord> records;
    std::lock_guard g(engine.drives_lock);
    // A missing caller matches no drive, so the list comes back empty.
    for (const auto& [id, drive] : engine.drives.drives)
        if (caller && drive.owner_uid == *caller) records.push_back(drive.record);
    return records;
}

std::vector<qvproto::RescueRecord> list_rescue_records(EngineState& engine) {
    std::vector<qvproto::RescueRecord> records;
    std::lock_guard g(engine.drives_lock);
    for (const auto& [id, rescue] : engine.drives.rescues) records.push_back(rescue.record);
    return records;
}

std::vector<qvproto::RescueRecord> list_rescue_records_of(EngineState& engine, std::optional<uid_t> caller) {
    std::vector<qvproto::RescueRecord> records;
    std::lock_guard g(engine.drives_lock);
    for (const auto& [id, rescue] : engine.drives.rescues)
        if (caller && rescue.owner_uid == *caller) records.push_back(rescue.record);
    return records;
}

}  // namespace engine
