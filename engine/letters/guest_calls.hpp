// Guest operations of a drive letter: a pool of at most 4 connections of its own, the
// letter's session on every request, bounded logging, and writes split to the guest's limit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/letters/letter_context.hpp"
#include "qvproto/guest_client.hpp"

namespace letters {

// The letters' error when there is no guest status: the guest could not be reached.
inline constexpr int kNoGuestStatus = -1;
// The reply, or the guest's errno (kNoGuestStatus when there is none).
using GuestResult = std::expected<qvproto::GuestMessage, int>;

inline constexpr int kMaxLetterConnections = 4;

GuestResult letter_guest_call(LetterContext& letter, qvproto::GuestOp op, const std::vector<qvproto::TextPair>& pairs);
GuestResult pooled_guest_call(LetterContext& letter, const qvproto::GuestMessage& request);
// How a handle writes: to the file it opened (its identity; empty: whatever file has the name), and
// at the end that file has now rather than at an offset.
struct HandleWrite {
    std::string identity;
    bool append = false;
};
// Where the bytes went and what the guest said of the file after them.
struct WrittenPlace {
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> size;
    std::string identity;
};
// `make_parents` false: a missing folder fails the write (2) instead of being made. A file that is
// not the handle's any more fails it with ESTALE.
std::expected<WrittenPlace, int> write_file_pieces(LetterContext& letter, const std::string& path,
                                                   std::uint64_t offset, std::span<const std::uint8_t> data,
                                                   bool truncate, bool make_parents = true,
                                                   const HandleWrite& how = {});
// An empty file made only where no item has the name: 17 when one has. A guest that does not know
// `exclusive` opens that item instead, emptied when `truncate` is set. A missing folder fails it
// (2), none is made. The made file's identity, when the guest tells it.
std::expected<std::string, int> create_new_file(LetterContext& letter, const std::string& path, bool truncate);
void letter_log(LetterContext& letter, const std::string& text);

struct DoneFlag {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
};
// Cuts the busy connections off when the letter's removal waits on the guest for too long.
void close_watchdog(LetterContext& letter, DoneFlag& done, std::chrono::milliseconds grace);

}  // namespace letters
