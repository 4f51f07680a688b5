/*
 * Carries a program's reads, writes and flushes over to the guest and keeps the open item's sizes
 * in step with it. An item has two sizes: `size` is what programs see, `stored_size` what the
 * guest's file has, and `size` may run ahead where growth is deferred. Reads fill that gap with
 * zeros, while appends and flushes first make the guest's file as long as `size`. The sizes are
 * read and changed under the item's lock.
 */
#include "engine/letters/file_data.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "engine/letters/dokan_binding.hpp"
#include "engine/letters/filetimes.hpp"
#include "engine/letters/guest_calls.hpp"
#include "engine/letters/guest_items.hpp"
#include "engine/letters/item_status.hpp"
#include "engine/letters/open_items.hpp"
#include "engine/letters/winmeta.hpp"

namespace letters {
namespace {
constexpr std::uint64_t kReadPiece = 1048576;
}  // namespace

NTSTATUS letter_read_file(const char16_t*, void* Buffer, std::uint32_t BufferLength, std::uint32_t* ReadLength,
                          std::int64_t Offset, DOKAN_FILE_INFO* info) {
    *ReadLength = 0;
    LetterFile* file = file_of(info);
    if (file == nullptr) return kStatusInvalidHandle;
    LetterContext& letter = letter_of(info);
    auto offset = static_cast<std::uint64_t>(std::max<std::int64_t>(Offset, 0));
    {
        std::lock_guard guard(file->item->lock);
        // A read of zero bytes passes this test at any offset and ends as a success with nothing
        // read.
        if (BufferLength != 0 && offset >= file->item->state.size) return kStatusEndOfFile;
    }
    std::string path = data_path(*file);
    std::uint64_t size = 0, stored = 0;
    {
        // The sizes are copied so that the guest calls below run without the item's lock.
        std::lock_guard guard(file->item->lock);
        size = file->item->state.size;
        stored = file->item->state.stored_size;
    }
    // With size 100, stored 60, offset 40 and a buffer of 50, stored_part is 20 and visible_part
    // 50: 20 bytes come from the guest and 30 are zeros. Past the stored end the first part is 0
    // and no guest call is made.
    std::uint64_t stored_part = std::min<std::uint64_t>(stored > offset ? stored - offset : 0, BufferLength);
    std::uint64_t visible_part = std::min<std::uint64_t>(size > offset ? size - offset : 0, BufferLength);
    auto* out = static_cast<std::uint8_t*>(Buffer);
    std::uint64_t done = 0;
    while (done < stored_part) {
        reset_request_timeout(info);
        std::uint64_t want = std::min(stored_part - done, kReadPiece);
        auto reply = letter_guest_call(letter, qvproto::GuestOp::readFile,
                                       {{"path", path}, {"offset", std::to_string(offset + done)},
                                        {"length", std::to_string(want)}});
        if (!reply) return ntstatus_from_errno(reply.error());
        // Bounded by what was asked for, so a longer reply cannot run past the buffer.
        std::uint64_t got = std::min<std::uint64_t>(reply->body.size(), want);
        std::memcpy(out + done, reply->body.data(), got);
        done += got;
        // The guest's file ended earlier than stored_size says. The read then succeeds with the
        // bytes it got, and the zeros below are left out because `done` falls short of
        // stored_part.
        if (got < want) break;
    }
    if (done == stored_part && stored_part < visible_part) {
        std::memset(out + done, 0, visible_part - stored_part);
        done = visible_part;
    }
    *ReadLength = static_cast<std::uint32_t>(done);
    return kStatusSuccess;
}

// The caller holds the lock of the item `state` belongs to. If the guest reports 60 while `size`
// is 100, an APFS letter keeps 100 as deferred growth and any other letter falls to 60.
void learn_guest_size(LetterContext& letter, ItemState& state, std::uint64_t size) {
    state.stored_size = size;
    // Only a letter that defers growth knows a larger size than the guest's.
    state.size = letter.is_apfs ? std::max(state.size, size) : size;
}

void share_guest_size(LetterContext& letter, const OpenItem& written, std::uint64_t size) {
    // An empty identity would match all other items that have none.
    if (written.identity.empty()) return;
    std::vector<std::shared_ptr<OpenItem>> names;
    {
        // The matching items are gathered first and locked one by one after open_lock is free, so
        // this function never holds two of these locks together. The shared pointers keep the
        // items alive in between.
        std::lock_guard guard(letter.open_lock);
        for (const auto& [path, item] : letter.open_items) {
            if (item.get() != &written && item->identity == written.identity) names.push_back(item);
        }
    }
    for (const auto& item : names) {
        std::lock_guard guard(item->lock);
        learn_guest_size(letter, item->state, size);
    }
}

NTSTATUS letter_write_file(const char16_t*, const void* Buffer, std::uint32_t NumberOfBytesToWrite,
                           std::uint32_t* NumberOfBytesWritten, std::int64_t Offset, DOKAN_FILE_INFO* info) {
    *NumberOfBytesWritten = 0;
    LetterFile* file = file_of(info);
    if (file == nullptr) return kStatusInvalidHandle;
    LetterContext& letter = letter_of(info);
    if (letter.read_only) return kStatusMediaWriteProtected;
    std::string path = data_path(*file);
    // Set only when the guest reported a size. It is passed on after this item's lock is released,
    // since share_guest_size locks other items.
    std::optional<std::uint64_t> guest_size;
    {
        // Held across the guest calls, so that writes through the same item run one after another
        // and the sizes tested here still hold when they are updated.
        std::lock_guard guard(file->item->lock);
        ItemState& state = file->item->state;
        std::uint64_t offset = static_cast<std::uint64_t>(std::max<std::int64_t>(Offset, 0));
        std::uint64_t length = NumberOfBytesToWrite;
        const bool append = info->WriteToEndOfFile != 0;
        if (append) {
            // Growth the letter deferred is part of the file the append goes after.
            if (state.size > state.stored_size) {
                // With size 100 and 60 stored, the guest's own end is 60, and an append sent now
                // would land there instead of at 100.
                auto grown = letter_guest_call(letter, qvproto::GuestOp::truncateFile,
                                               {{"path", path}, {"size", std::to_string(state.size)},
                                                {"id", file->item->identity}});
                if (!grown) return ntstatus_from_errno(grown.error());
                state.stored_size = state.size;
            }
            offset = state.size;
        } else if (info->PagingIo) {
            // Paging writes never extend the file: with size 100, a write of 20 at offset 90 is
            // cut to 10, and one starting at 100 or later succeeds with nothing written.
            if (offset >= state.size) return kStatusSuccess;
            length = std::min(length, state.size - offset);
        }
        reset_request_timeout(info);
        std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(Buffer), static_cast<std::size_t>(length));
        // The guest puts an append at the end the file has now, which another handle or the guest
        // itself may have moved; every write reaches only the file this handle opened.
        auto written = write_file_pieces(letter, path, offset, bytes, false, true,
                                         {file->item->identity, append});
        if (written) {
            note_file_written(letter, path, false);
        } else {
            // A write goes out in pieces, so some may have reached the guest before the one that
            // failed.
            note_change(letter);
            return ntstatus_from_errno(written.error());
        }
        // For an append this is the place the guest reported, which may differ from the size known
        // here.
        offset = written->offset;
        std::uint64_t end = offset + length;
        state.size = std::max(state.size, end);
        state.stored_size = std::max(state.stored_size, end);
        if (written->size) {
            // The bytes just written reach to `end`, so a smaller size from the guest is raised to
            // it.
            learn_guest_size(letter, state, std::max(*written->size, end));
            guest_size = state.stored_size;
        }
        state.changed_secs = now_unix_secs();
        if (!file->write_time_fixed) state.written = now_filetime();
        // A write keeps the low three attribute bits, drops the others and adds the archive bit.
        // When no attributes were known, archive alone is set.
        state.attrs = state.has_attrs != 0 ? ((state.attrs & 0x7) | kAttrArchive) : kAttrArchive;
        state.has_attrs = 1;
        note_written_meta(letter, path, state);
        *NumberOfBytesWritten = static_cast<std::uint32_t>(length);
    }
    // Another name of the same file knows its new size too.
    if (guest_size) share_guest_size(letter, *file->item, *guest_size);
    return kStatusSuccess;
}

NTSTATUS letter_flush_file_buffers(const char16_t*, DOKAN_FILE_INFO* info) {
    LetterFile* file = file_of(info);
    if (file == nullptr) return kStatusInvalidHandle;
    LetterContext& letter = letter_of(info);
    reset_request_timeout(info);
    std::string path = data_path(*file);
    // Only a folder handle on the letter's root asks for the whole volume to be synced.
    bool volume = file->is_dir && path == letter.root;
    std::lock_guard guard(file->item->lock);
    ItemState& state = file->item->state;
    // A deferred growth is part of what the program was told is saved.
    if (!file->is_dir && !letter.read_only && state.size > state.stored_size) {
        auto grown = letter_guest_call(letter, qvproto::GuestOp::truncateFile,
                                       {{"path", path}, {"size", std::to_string(state.size)},
                                        {"id", file->item->identity}});
        // Noted before the result is looked at, so a failed call counts as a change too.
        note_change(letter);
        if (!grown) return ntstatus_from_errno(grown.error());
        state.stored_size = state.size;
    }
    // Comes after the growth above so that the new length is synced as well. A read-only letter
    // skips the growth but still sends this.
    auto synced = letter_guest_call(letter, qvproto::GuestOp::setItemMeta,
                                    {{"path", path}, {"sync", "1"}, {"volume", volume ? "1" : "0"}});
    if (!synced) return ntstatus_from_errno(synced.error());
    return kStatusSuccess;
}

}  // namespace letters
