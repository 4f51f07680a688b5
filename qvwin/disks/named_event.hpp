// Named kernel events used only for their existence (proof that the creator is alive).
//
// Stand-in on this OS: "Global\NAME" is the lock file H/run/events/Global/NAME. The event
// exists while some process holds an open-file-description write lock on it (like flock,
// the lock goes away when the holder's descriptor is closed, also when it is killed); a
// lock file nobody holds is an event that no longer exists. The file is never removed
// (removing it would race with a creator that has it open); the run folder is cleared at
// host start. Only root may open the files (full access for SYSTEM and Administrators).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "qvwin/base/fd.hpp"

namespace qvwin {

std::expected<std::filesystem::path, std::uint32_t> named_event_path(std::string_view name);

class NamedEvent {
public:
    NamedEvent() = default;
    explicit NamedEvent(Fd fd) : fd_(std::move(fd)) {}
    bool valid() const { return fd_.valid(); }
    // Closing the last handle makes the event disappear.
    void close() { fd_.reset(); }

private:
    Fd fd_;
};

// A new event, or kErrorAlreadyExists (183) when a live one has that name.
std::expected<NamedEvent, std::uint32_t> create_named_event(std::string_view name);
// Succeeds while the event exists; kErrorFileNotFound (2) when it does not.
std::expected<void, std::uint32_t> probe_named_event(std::string_view name);

}  // namespace qvwin
