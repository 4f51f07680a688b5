/*
 * Removes, renames and closes items on a letter, keeping the guest's files, the letter's metadata,
 * the map of open items and the handles' stored paths in step. A delete request on a file is only
 * checked when it arrives; the file goes at the cleanup that drops the item's open count to zero,
 * while an empty folder is removed during the request itself. A rename changes the guest first,
 * and the metadata, map key and paths follow once it has succeeded. The open_lock covers both the
 * handle set and the item map, and where a handle's path_lock is needed too, it is taken inside
 * open_lock.
 */
#include "engine/letters/item_removal.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "engine/letters/filetimes.hpp"
#include "engine/letters/guest_calls.hpp"
#include "engine/letters/guest_items.hpp"
#include "engine/letters/item_status.hpp"
#include "engine/letters/open_items.hpp"
#include "engine/letters/winmeta.hpp"
#include "qvproto/guest_errno.hpp"
#include "qvproto/try.hpp"
#include "qvwin/base/utf8_text.hpp"
#include "qvwin/base/wide_text.hpp"

namespace letters {

namespace guest_errno = qvproto::guest_errno;
namespace {

// `exclusive`: an item at `to` fails the move (17) instead of being replaced, decided by the guest
// in the rename itself.
std::expected<void, int> move_item(LetterContext& letter, const std::string& from, const std::string& to,
                                   bool exclusive = false) {
    std::vector<qvproto::TextPair> pairs{{"source", from}, {"destination", to}};
    if (exclusive) pairs.emplace_back("exclusive", "1");
    auto reply = letter_guest_call(letter, qvproto::GuestOp::moveItem, pairs);
    KV_TRY(reply);
    return {};
}

// The reply is dropped because the callers run inside letter_cleanup, which has no status to
// return.
void delete_item(LetterContext& letter, const std::string& path) {
    letter_guest_call(letter, qvproto::GuestOp::deleteItem, {{"path", path}, {"recursive", "0"}});
}

// Handles and open items below a renamed folder follow it to its new place.
void carry_handles_below(LetterContext& letter, const std::string& from, const std::string& to) {
    // The closing slash keeps siblings out: renaming "/r/a" to "/r/b" turns "/r/a/x" into "/r/b/x"
    // but leaves "/r/ab" alone. It also leaves out the folder itself, which letter_move_file
    // handles separately.
    std::string prefix = from + "/";
    std::lock_guard guard(letter.open_lock);
    for (LetterFile* file : letter.open_files) {
        std::lock_guard path_guard(file->path_lock);
        if (file->path.starts_with(prefix)) file->path = to + file->path.substr(from.size());
    }
    // Entries are taken out first and put back after the walk, so no insertion changes the range
    // being walked. The keys are ordered, so those sharing the prefix lie side by side and the
    // loop can stop at the first that differs.
    std::vector<std::pair<std::string, std::shared_ptr<OpenItem>>> moved;
    for (auto it = letter.open_items.lower_bound(prefix);
         it != letter.open_items.end() && it->first.starts_with(prefix);) {
        moved.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
        it = letter.open_items.erase(it);
    }
    for (auto& [path, item] : moved) letter.open_items[path] = std::move(item);
}

// Open items below a deleted folder leave the map: nothing can reach them by name any more.
void drop_items_below(LetterContext& letter, const std::string& path) {
    std::string prefix = path + "/";
    std::lock_guard guard(letter.open_lock);
    for (auto it = letter.open_items.lower_bound(prefix);
         it != letter.open_items.end() && it->first.starts_with(prefix);) {
        it = letter.open_items.erase(it);
    }
}

}  // namespace

// Finds the entry by item rather than by key, so the caller need not know the old name. An item
// already stored under new_path loses its place in the map but lives on while handles share it.
void rekey_open_item(LetterContext& letter, LetterFile& file, const std::string& new_path) {
    std::lock_guard guard(letter.open_lock);
    for (auto it = letter.open_items.begin(); it != letter.open_items.end(); ++it) {
        if (it->second == file.item) {
            letter.open_items.erase(it);
            break;
        }
    }
    letter.open_items[new_path] = file.item;
}

// Returns an item only if something besides the map shares it: a use count of 1 is the map's own
// reference, so no handle is left to wait for. The result is a further shared reference, which
// keeps the item alive after open_lock is released.
std::shared_ptr<OpenItem> held_delete_pending_item(LetterContext& letter, const std::string& path) {
    std::lock_guard guard(letter.open_lock);
    auto it = letter.open_items.find(path);
    if (it == letter.open_items.end() || it->second.use_count() < 2 || !it->second->delete_pending.load()) {
        return nullptr;
    }
    return it->second;
}

// Frees the name of a delete-pending item by moving it into the streams folder, with its handles
// still working on it. The handles' paths must change too, because the last cleanup deletes by
// path and would otherwise hit whatever has taken the old name.
std::expected<void, int> set_aside_deleted_item(LetterContext& letter, const std::string& path,
                                                const std::shared_ptr<OpenItem>& item) {
    static std::atomic<std::uint64_t> serial{0};
    auto made = letter_guest_call(letter, qvproto::GuestOp::createDirectory,
                                  {{"path", streams_dir_path(letter)}, {"recursive", "1"}});
    // The folder being there already is the usual case after the first use, so EEXIST is no
    // failure.
    if (!made && made.error() != guest_errno::kEEXIST) return std::unexpected(made.error());
    // The serial number tells apart two items set aside from the same path within one clock
    // reading.
    std::string aside = fmt::format("{}/deleted-{:016x}", streams_dir_path(letter),
                                    letter_hash(fmt::format("{}:{}:{}", path, now_filetime(), serial.fetch_add(1))));
    auto moved = move_item(letter, path, aside);
    note_change(letter);
    if (!moved) return moved;
    forget_item_meta(letter, path);
    std::lock_guard guard(letter.open_lock);
    for (LetterFile* file : letter.open_files) {
        if (file->item != item) continue;
        std::lock_guard path_guard(file->path_lock);
        file->path = aside;
    }
    for (auto it = letter.open_items.begin(); it != letter.open_items.end(); ++it) {
        if (it->second == item) {
            letter.open_items.erase(it);
            break;
        }
    }
    letter.open_items[aside] = item;
    return {};
}

// Deletes nothing: it only answers whether the delete may go ahead, and letter_cleanup does the
// work.
NTSTATUS letter_delete_file(const char16_t*, DOKAN_FILE_INFO* info) {
    LetterContext& letter = letter_of(info);
    if (letter.read_only) return kStatusMediaWriteProtected;
    LetterFile* file = file_of(info);
    if (file == nullptr || file->is_dir) return kStatusSuccess;
    if (windows_attributes(item_snapshot(*file), item_name(*file), false) & kAttrReadOnly) return kStatusCannotDelete;
    return kStatusSuccess;
}

NTSTATUS letter_delete_directory(const char16_t*, DOKAN_FILE_INFO* info) {
    LetterContext& letter = letter_of(info);
    if (letter.read_only) return kStatusMediaWriteProtected;
    LetterFile* file = file_of(info);
    if (file == nullptr) return kStatusInvalidHandle;
    std::string path = current_path(*file);
    // One entry is enough to prove the folder is not empty, hence the limit of 1.
    auto listed = letter_guest_call(letter, qvproto::GuestOp::listDirectoryDetailed, {{"path", path}, {"limit", "1"}});
    if (!listed) return ntstatus_from_errno(listed.error());
    std::string_view text(reinterpret_cast<const char*>(listed->body.data()), listed->body.size());
    if (text.find("name=") != std::string_view::npos) return kStatusDirectoryNotEmpty;
    // Without DeleteOnClose this call only reports that the folder could be deleted. A folder this
    // handle has already removed is not removed again.
    if (!info->DeleteOnClose || file->deleted.load()) return kStatusSuccess;
    auto removed = letter_guest_call(letter, qvproto::GuestOp::deleteItem, {{"path", path}, {"recursive", "0"}});
    note_change(letter);
    // A folder that is already gone counts as removed, so the bookkeeping below still runs.
    if (!removed && removed.error() != guest_errno::kENOENT)
        return ntstatus_from_errno(removed.error());
    // Both flags stop letter_cleanup from deleting the path a second time. The one on the item is
    // shared, so it also holds when another handle is the last to be cleaned up.
    file->deleted = true;
    file->item->removed = true;
    forget_item_meta(letter, path);
    drop_items_below(letter, path);
    return kStatusSuccess;
}

NTSTATUS letter_move_file(const char16_t*, const char16_t* NewFileName, DOKAN_BOOL ReplaceIfExisting,
                          DOKAN_FILE_INFO* info) {
    LetterContext& letter = letter_of(info);
    if (letter.read_only) return kStatusMediaWriteProtected;
    LetterFile* file = file_of(info);
    if (file == nullptr) return kStatusInvalidHandle;
    if (file->stream_name) return kStatusNotSupported;
    auto parsed = parse_stream_name(qvwin::wide_text_to_owned(NewFileName));
    if (auto* failed = std::get_if<NTSTATUS>(&parsed)) return *failed;
    const ParsedName& name = std::get<ParsedName>(parsed);
    if (name.stream) return kStatusNotSupported;
    auto mapped = guest_path_of(letter, name.path);
    if (!mapped) return kStatusObjectNameInvalid;
    std::string destination = *mapped;
    if (is_side_path(letter, destination)) return kStatusAccessDenied;
    note_change(letter);
    // As for a create: the name of an item that waits for its last close to be deleted is free,
    // and that close must delete the held item, not what bears the name by then.
    if (auto pending = held_delete_pending_item(letter, destination);
        pending && pending != file->item && !pending->is_dir && !pending->removed.load()) {
        auto aside = set_aside_deleted_item(letter, destination, pending);
        if (!aside) return ntstatus_from_errno(aside.error());
    }
    std::string source = current_path(*file);
    // True when the names differ only in case, such as "Report.txt" and "report.txt". The look at
    // the destination may then have found the source itself, so the parent's listing is searched
    // for the new spelling before a collision is reported.
    bool case_only = source != destination && qvwin::unicode_lower(source) == qvwin::unicode_lower(destination);
    if (!ReplaceIfExisting && stat_item(letter, destination)) {
        if (destination == source) return kStatusObjectNameCollision;
        if (!case_only) return kStatusObjectNameCollision;
        std::string leaf = leaf_of(destination);
        if (listing_has_name(entry_names(list_guest_folder(letter, parent_of(destination))), leaf)) {
            return kStatusObjectNameCollision;
        }
    }
    std::expected<void, int> moved;
    if (case_only) {
        const LetterGuestCall call = [&](std::uint16_t op, const LetterPairs& pairs) {
            return letter_guest_call(letter, static_cast<qvproto::GuestOp>(op), pairs);
        };
        auto finished = case_only_move(call, source, destination, static_cast<std::uint32_t>(getpid()));
        if (!finished) moved = std::unexpected(finished.error());
    } else {
        // The look above may be older than an item the guest made since: without replacing, the
        // guest refuses the rename onto it.
        moved = move_item(letter, source, destination, !ReplaceIfExisting);
    }
    note_change(letter);
    if (!moved) return ntstatus_from_errno(moved.error());
    // Metadata of a replaced item must go before the source's record takes its name. With equal
    // names that record is the moved item's own, and forgetting it would lose it.
    if (source != destination && !case_only) forget_item_meta(letter, destination);
    rename_item_meta(letter, source, destination);
    rekey_open_item(letter, *file, destination);
    carry_handles_below(letter, source, destination);
    {
        std::lock_guard guard(file->path_lock);
        file->path = destination;
    }
    return kStatusSuccess;
}

void letter_cleanup(const char16_t*, DOKAN_FILE_INFO* info) {
    LetterFile* file = file_of(info);
    if (file == nullptr) return;
    LetterContext& letter = letter_of(info);
    // The mark sits on the shared item and stays there, so a delete asked for through one handle
    // is carried out by whichever handle is cleaned up last.
    if (info->DeleteOnClose) file->item->delete_pending = true;
    // fetch_sub gives the count before the subtraction: with two handles the first cleanup sees 2
    // and returns, and the second sees 1 and goes on.
    if (file->item->open_count.fetch_sub(1) > 1) return;
    if (file->item->delete_pending.load()) {
        // Deleting a stream leaves its carrier file in place: the stream's entry leaves the
        // carrier's record and its store file is deleted. The store name is copied out under
        // meta_lock, which is released before the guest is called.
        if (file->stream_name) {
            auto relative = relative_path_of(letter, current_path(*file));
            std::optional<std::string> store;
            if (relative) {
                std::lock_guard guard(letter.meta_lock);
                auto it = letter.meta.records.find(*relative);
                if (it != letter.meta.records.end()) {
                    for (auto s = it->second.streams.begin(); s != it->second.streams.end(); ++s) {
                        if (find_stream({{s->first, s->second}}, *file->stream_name)) {
                            store = s->second;
                            it->second.streams.erase(s);
                            break;
                        }
                    }
                    // A record with no streams left is kept only if it still holds Windows
                    // metadata.
                    if (it->second.streams.empty() && !it->second.has_windows_meta) letter.meta.records.erase(it);
                    mark_meta_changed(letter);
                }
            }
            if (store) delete_item(letter, fmt::format("{}/{}", streams_dir_path(letter), *store));
        } else if (!file->deleted.load() && !file->item->removed.load()) {
            std::string path = current_path(*file);
            delete_item(letter, path);
            forget_item_meta(letter, path);
            if (file->is_dir) drop_items_below(letter, path);
        }
        note_change(letter);
        return;
    }
    if (file->is_dir) return;
    std::string path = data_path(*file);
    std::lock_guard guard(file->item->lock);
    ItemState& state = file->item->state;
    // The size the letter reports may be ahead of what the guest has stored. With size 4096 and
    // stored_size 1000, the guest file is extended to 4096; if that fails, size drops back to 1000
    // so that both agree again.
    if (state.size > state.stored_size) {
        auto grown = letter_guest_call(letter, qvproto::GuestOp::truncateFile,
                                       {{"path", path}, {"size", std::to_string(state.size)},
                                        {"id", file->item->identity}});
        note_change(letter);
        if (grown) {
            state.stored_size = state.size;
        } else {
            state.size = state.stored_size;
        }
    }
}

void letter_close_file(const char16_t*, DOKAN_FILE_INFO* info) {
    LetterFile* file = file_of(info);
    if (file == nullptr) return;
    LetterContext& letter = letter_of(info);
    {
        std::lock_guard guard(letter.open_lock);
        // The handle leaves the set under the lock before it is freed, so code walking open_files
        // under open_lock cannot meet a dead pointer.
        letter.open_files.erase(file);
        for (auto it = letter.open_items.begin(); it != letter.open_items.end(); ++it) {
            if (it->second == file->item) {
                // Two references mean the map and this handle, so the entry can go. A higher count
                // means the item is still shared elsewhere and must stay findable by name.
                if (it->second.use_count() <= 2) letter.open_items.erase(it);
                break;
            }
        }
    }
    delete file;
    // Context held the address of the handle just freed, so it must not outlive it.
    info->Context = 0;
}

NTSTATUS letter_unmounted(DOKAN_FILE_INFO* info) {
    LetterContext& letter = letter_of(info);
    // The callback runs only if it is set and the letter is not already marked as being removed.
    if (!letter.removing.load() && letter.on_ejected) letter.on_ejected();
    return kStatusSuccess;
}

}  // namespace letters
