/*
 * Applies Windows changes of attributes, times and size to the item behind an open handle. The
 * handlers update the item's shared state under its lock and send the result to the guest.
 * Attributes and times go through send_item_meta, which also keeps them in the letter's own
 * metadata records; sizes go through change_size. note_change then drops the caches, so that the
 * next lookup does not answer from before the change.
 */
#include "engine/letters/item_changes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/letters/file_data.hpp"
#include "engine/letters/filetimes.hpp"
#include "engine/letters/guest_calls.hpp"
#include "engine/letters/guest_items.hpp"
#include "engine/letters/item_status.hpp"
#include "engine/letters/open_items.hpp"
#include "engine/letters/winmeta.hpp"
#include "qvproto/guest_errno.hpp"

namespace letters {

namespace guest_errno = qvproto::guest_errno;
namespace {

constexpr std::uint64_t kUnsetTime = 0xFFFFFFFFFFFFFFFFULL;

// Signed 100 ns units since 1970, split into whole seconds (rounded down) and the rest.
std::pair<std::int64_t, std::int64_t> unix_parts(std::uint64_t filetime) {
    // Subtracts the smaller from the larger, as the values are unsigned and a time before 1970
    // would wrap.
    std::int64_t units = filetime >= kUnixEpochFiletime ? static_cast<std::int64_t>(filetime - kUnixEpochFiletime)
                                                        : -static_cast<std::int64_t>(kUnixEpochFiletime - filetime);
    std::int64_t secs = units / 10'000'000;
    std::int64_t rest = units % 10'000'000;
    // Division rounds toward zero, so a time before 1970 needs a step down: one unit before the
    // epoch gives secs 0 and rest -1, which become -1 and 9,999,999, returned as {-1, 999999900}.
    if (rest < 0) {
        rest += 10'000'000;
        --secs;
    }
    return {secs, rest * 100};
}

std::uint64_t filetime_value(DOKAN_FILETIME_ARG time) {
    return (std::uint64_t{time->dwHighDateTime} << 32) | time->dwLowDateTime;
}

NTSTATUS change_size(LetterContext& letter, LetterFile& file, std::uint64_t size) {
    std::string path = data_path(file);
    {
        std::lock_guard guard(file.item->lock);
        ItemState& state = file.item->state;
        // On APFS growth is only recorded in the state: with 100 bytes stored, a size of 500 sets
        // state.size and leaves stored_size at 100, while 40 goes to the guest as a cut. Elsewhere
        // growth goes to the guest too.
        if (letter.is_apfs && size >= state.stored_size) {
            state.size = size;
            return kStatusSuccess;
        }
        // Only the file this handle opened is cut or grown.
        auto cut = letter_guest_call(letter, qvproto::GuestOp::truncateFile,
                                     {{"path", path}, {"size", std::to_string(size)}, {"id", file.item->identity}});
        // Comes before the error check: a call can fail with no guest status, and then what the
        // caches hold is in doubt as well.
        note_change(letter);
        if (!cut) return ntstatus_from_errno(cut.error());
        state.size = state.stored_size = size;
        state.changed_secs = now_unix_secs();
        // A write time fixed through this handle is not replaced by the size change.
        if (!file.write_time_fixed) state.written = now_filetime();
        note_written_meta(letter, path, state);
    }
    share_guest_size(letter, *file.item, size);
    return kStatusSuccess;
}

}  // namespace

std::string time_with_fraction(std::uint64_t filetime) {
    auto [secs, nanos] = unix_parts(filetime);
    return fmt::format("{}.{:09}", secs, nanos);
}

std::string whole_seconds(std::uint64_t filetime) { return std::to_string(unix_parts(filetime).first); }

// A mode without permission bits gets a default. Otherwise 0755 with `read_only` gives 0555, and
// 0444 without it gives 0644, as only the owner's write bit is added; a mode that already has a
// write bit then stays as it is.
std::uint32_t mode_for_meta(std::uint32_t mode, bool read_only, bool is_dir) {
    mode &= 0777;
    if (mode == 0) return is_dir ? (read_only ? 0555 : 0755) : (read_only ? 0444 : 0644);
    if (read_only) return mode & ~0222u;
    return (mode & 0222) != 0 ? mode : mode | 0200;
}

// Callers here hold the item's lock, as `state` is read and written. meta_lock is taken inside it,
// so nothing may take the two the other way round.
void send_item_meta(LetterContext& letter, const std::string& path, bool is_dir, ItemState& state) {
    if (letter.read_only) return;
    ensure_winmeta_loaded(letter);
    // Without attributes set from Windows, READONLY is what the mode says (a file without write
    // bits shows READONLY), so a time change keeps it.
    bool read_only = state.has_attrs != 0 ? (state.attrs & kAttrReadOnly) != 0
                                          : state.mode != 0 && (state.mode & 0222) == 0;
    std::uint32_t bits = state.has_attrs != 0 ? state.attrs
                         : is_dir            ? 0
                                             : kAttrArchive | (read_only ? kAttrReadOnly : 0);
    // Keeps the bits for read-only, hidden, system and archive; others are neither sent nor
    // recorded.
    bits &= 0x27;
    // 2 means the guest answered ENOSYS, and it is not asked again here. Another error leaves the
    // state as it was, so the next change tries again.
    if (letter.set_item_meta_state.load() != 2) {
        std::uint32_t mode = mode_for_meta(state.mode, read_only, is_dir);
        auto sent = letter_guest_call(letter, qvproto::GuestOp::setItemMeta,
                                      {{"path", path},
                                       {"mtime", time_with_fraction(state.written)},
                                       {"atime", time_with_fraction(state.accessed)},
                                       {"btime", whole_seconds(state.created)},
                                       {"mode", fmt::format("{:o}", mode)},
                                       {"dos_attrs", std::to_string(bits)}});
        if (sent) {
            letter.set_item_meta_state = 1;
            state.changed_secs = unix_parts(state.written).first;
            state.mode = mode;
        } else if (sent.error() == guest_errno::kENOSYS) {
            letter.set_item_meta_state = 2;
        }
    }
    // The letter's own record is made whether or not the guest took the change, so the attributes
    // are kept even with a guest that does not know setItemMeta.
    auto relative = relative_path_of(letter, path);
    if (!relative) return;
    std::lock_guard guard(letter.meta_lock);
    WinMeta& meta = letter.meta.records[*relative];
    meta.has_windows_meta = true;
    meta.attributes = bits;
    meta.created = state.created;
    meta.accessed = state.accessed;
    meta.written = state.written;
    meta.size = state.size;
    meta.stamp = std::max(state.changed_secs, now_unix_secs());
    mark_meta_changed(letter);
}

NTSTATUS letter_set_file_attributes(const char16_t*, std::uint32_t FileAttributes, DOKAN_FILE_INFO* info) {
    LetterContext& letter = letter_of(info);
    if (letter.read_only) return kStatusMediaWriteProtected;
    // 0 asks for no change, unlike NORMAL alone, which clears the bits below.
    if (FileAttributes == 0) return kStatusSuccess;
    LetterFile* file = file_of(info);
    if (file == nullptr) return kStatusInvalidHandle;
    if (file->stream_name) return kStatusSuccess;
    {
        std::lock_guard guard(file->item->lock);
        // A folder keeps only the lowest three bits: 0x21 becomes 0x01 for a folder and stays 0x21
        // for a file.
        std::uint32_t bits = (FileAttributes & 0xA7) == kAttrNormal ? 0
                             : FileAttributes & (file->is_dir ? 0x7u : 0x27u);
        file->item->state.has_attrs = 1;
        file->item->state.attrs = bits;
        send_item_meta(letter, current_path(*file), file->is_dir, file->item->state);
    }
    note_change(letter);
    return kStatusSuccess;
}

NTSTATUS letter_set_file_time(const char16_t*, DOKAN_FILETIME_ARG CreationTime, DOKAN_FILETIME_ARG LastAccessTime,
                              DOKAN_FILETIME_ARG LastWriteTime, DOKAN_FILE_INFO* info) {
    LetterContext& letter = letter_of(info);
    if (letter.read_only) return kStatusMediaWriteProtected;
    LetterFile* file = file_of(info);
    if (file == nullptr) return kStatusInvalidHandle;
    if (file->stream_name) return kStatusSuccess;
    bool changed = false;
    {
        std::lock_guard guard(file->item->lock);
        ItemState& state = file->item->state;
        // Null, 0 and all ones each leave a time as it is.
        auto given = [](DOKAN_FILETIME_ARG t) {
            return t != nullptr && filetime_value(t) != 0 && filetime_value(t) != kUnsetTime;
        };
        if (given(CreationTime)) {
            state.created = filetime_value(CreationTime);
            changed = true;
        }
        if (given(LastAccessTime)) {
            state.accessed = filetime_value(LastAccessTime);
            changed = true;
        }
        // All ones here means that later work through this handle must not move the write time;
        // for that alone nothing is sent and the caches stay.
        if (LastWriteTime != nullptr && filetime_value(LastWriteTime) == kUnsetTime) {
            file->write_time_fixed = true;
        } else if (given(LastWriteTime)) {
            state.written = filetime_value(LastWriteTime);
            file->write_time_fixed = true;
            changed = true;
        }
        if (changed) send_item_meta(letter, current_path(*file), file->is_dir, state);
    }
    if (changed) note_change(letter);
    return kStatusSuccess;
}

NTSTATUS letter_set_end_of_file(const char16_t*, std::int64_t ByteOffset, DOKAN_FILE_INFO* info) {
    LetterContext& letter = letter_of(info);
    if (letter.read_only) return kStatusMediaWriteProtected;
    LetterFile* file = file_of(info);
    if (file == nullptr) return kStatusInvalidHandle;
    // A negative size counts as 0; cast as it is, -1 would become the largest 64-bit value.
    return change_size(letter, *file, static_cast<std::uint64_t>(std::max<std::int64_t>(ByteOffset, 0)));
}

NTSTATUS letter_set_allocation_size(const char16_t*, std::int64_t AllocSize, DOKAN_FILE_INFO* info) {
    LetterContext& letter = letter_of(info);
    LetterFile* file = file_of(info);
    if (file == nullptr) return kStatusInvalidHandle;
    auto wanted = static_cast<std::uint64_t>(std::max<std::int64_t>(AllocSize, 0));
    {
        std::lock_guard guard(file->item->lock);
        // Room beyond the file's size needs no work, so this succeeds on a read-only letter too.
        // The guard ends before change_size, which takes the same lock.
        if (wanted >= file->item->state.size) return kStatusSuccess;
    }
    if (letter.read_only) return kStatusMediaWriteProtected;
    return change_size(letter, *file, wanted);
}

}  // namespace letters
