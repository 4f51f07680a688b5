// How long an app's guest request may wait while a disk it reads or the guest itself does not
// answer, and the words for each way such a request ends early: the disk stays silent, the
// guest answers no ping, the guest leaves a request of plain file work unanswered while its
// disks are idle, the rescue or drive ends, its VM stops. A slow request on a disk that still
// answers, or one that works in a guest that still answers (an unlock's key derivation, a long
// probe), is cut only at the guest socket's own limit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/command_failure.hpp"
#include "engine/vm/guest_connection.hpp"
#include "qvproto/guest_client.hpp"
#include "qvwin/disks/raw_disk.hpp"

namespace engine {

// What a request waits on when no time-out of its own is asked for.
inline constexpr std::chrono::milliseconds kSilentDiskLimit{30'000};
// What a drive letter's guest call waits at most on a silent disk or guest, so that a program's
// call through the letter is answered within 30 s.
inline constexpr std::chrono::milliseconds kLetterCallLimit{20'000};
// Beyond a time-out that the guest keeps itself: its own answer comes first when it can.
inline constexpr std::chrono::milliseconds kGuestAnswerGrace{5'000};

struct RequestBound {
    std::chrono::milliseconds wait;     // the request has waited at least this long
    std::chrono::milliseconds silence;  // and a disk has left a request of its own unanswered this long
    // The guest works on such a request with the disk (files, listings, status) and never computes
    // long without it: unanswered while its disks stay idle this long, the guest is stuck.
    bool needs_the_disk = false;
    // Once a disk has left a read unanswered `silence` long, the request ends after this much of
    // its own wait (none: only at `wait`).
    std::optional<std::chrono::milliseconds> on_known_silence;
};

// readFile and hashFile: their time-out per read; readTest: the reads it may wait for before
// it gives up; every other operation: the silent-disk limit.
RequestBound request_bound(const qvproto::GuestMessage& request, std::chrono::milliseconds silent_limit);

// A drive letter's call: one bound for every operation; on a disk already known silent, a call
// not answered at once (from what the guest holds in memory) ends after 1 s, so that calls that
// the kernel sends one after another are each answered soon.
RequestBound letter_call_bound(const qvproto::GuestMessage& request, std::chrono::milliseconds limit);

// A disk a request may wait on, under the name the app gave it.
struct WatchedDisk {
    std::string name;
    std::shared_ptr<qvwin::RawDisk> disk;
};

// "the disk does not answer: ..." for the disk whose oldest unanswered request waited longest,
// when that is at least `at_least`.
std::optional<std::string> silent_disk_text(const std::vector<WatchedDisk>& disks, std::chrono::milliseconds at_least);

// Ends the wait of a request once it has waited its bound on a silent disk or a guest that does
// not answer (asked on a connection of its own to the VM `runtime_id`), and at the guest socket's
// limit in any case; `cut` then holds the words.
ExchangeWatch request_watch(RequestBound bound, std::vector<WatchedDisk> disks, const qvwin::GUID& runtime_id,
                            std::string operation, std::optional<std::string>& cut);

}  // namespace engine
