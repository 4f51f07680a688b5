// What an app hears while the guest unlocks an encrypted volume for it: deriving the key from
// a passphrase may take minutes in the VM (a LUKS1 volume at a machine's default cost), so the
// unlock says so when it begins and then, at intervals, that it is still working. Each note is a
// `rescueChanged` or `driveChanged` event to the owner's watchers, with the words as its reason,
// and a line in the engine's log.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "engine/core/engine_state.hpp"

namespace engine {

class UnlockNotes {
public:
    // Nothing is noted for a request that derives no key (not an unlock, or one that only
    // inspects or closes).
    UnlockNotes(EngineState& engine, std::string id, bool rescue, const qvproto::GuestMessage& request);

    // Called while the request waits: the next note once its interval has passed.
    void tick();
    // When the reply came.
    void done(bool unlocked);

private:
    void note(const std::string& words);

    EngineState& engine_;
    std::string id_;
    bool rescue_;
    std::optional<std::string> device_;  // set while the unlock runs
    Clock::time_point began_;
    Clock::time_point last_note_;
};

}  // namespace engine
