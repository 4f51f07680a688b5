#include "engine/letters/item_creation.hpp"

#include "engine/letters/filetimes.hpp"
#include "engine/letters/guest_calls.hpp"
#include "engine/letters/guest_items.hpp"
#include "engine/letters/item_changes.hpp"
#include "engine/letters/item_removal.hpp"
#include "engine/letters/open_items.hpp"
#include "engine/letters/winmeta.hpp"
#include "qvproto/guest_errno.hpp"
#include "qvwin/base/wide_text.hpp"

namespace letters {

namespace guest_errno = qvproto::guest_errno;
namespace {

constexpr std::uint32_t kSupersede = 0, kOpen = 1, kCreate = 2, kOpenIf = 3, kOverwrite = 4, kOverwriteIf = 5;
constexpr std::uint32_t kDirectoryFile = 0x1, kNonDirectoryFile = 0x40, kDeleteOnClose = 0x1000;
constexpr std::uint32_t kWriteAccess = 0x40000000 | 0x10000000 | 0x2 | 0x4;
// Looks and exclusive creates a create makes while the guest keeps making and removing its name.
constexpr int kCreateRounds = 4;

bool is_overwrite(std::uint32_t disposition) {
    return disposition == kSupersede || disposition == kOverwrite || disposition == kOverwriteIf;
}

NTSTATUS store_file(DOKAN_FILE_INFO* info, std::unique_ptr<LetterFile> file, NTSTATUS result) {
    {
        LetterContext& letter = letter_of(info);
        std::lock_guard guard(letter.open_lock);
        letter.open_files.insert(file.get());
    }
    info->IsDirectory = file->is_dir ? 1 : 0;
    info->Context = reinterpret_cast<std::uint64_t>(file.release());
    return result;
}

ItemStat new_item(const std::string& path, bool dir) {
    ItemStat stat;
    std::uint64_t now = now_filetime();
    stat.changed_secs = now_unix_secs();
    stat.created = stat.accessed = stat.written = now;
    stat.file_index = letter_hash(path);
    stat.is_dir = dir;
    return stat;
}

NTSTATUS open_stream(LetterContext& letter, const std::string& path, const std::string& stream,
                     std::uint32_t disposition, std::uint32_t options, DOKAN_FILE_INFO* info) {
    if (options & kDirectoryFile) return kStatusNotADirectory;
    bool may_create = disposition != kOpen && disposition != kOverwrite;
    auto found = stat_item(letter, path, may_create);
    if (!found && found.error() == guest_errno::kENOENT && may_create) {
        if (letter.read_only) return kStatusMediaWriteProtected;
        auto made = create_new_file(letter, path, false);
        note_change(letter);
        if (made) {
            found = new_item(path, false);
            found->has_attrs = 1;
            found->attrs = kAttrArchive;
            found->mode = 0644;
        } else if (made.error() == guest_errno::kEEXIST) {
            // Made behind the letter since it looked: the stream goes on that item.
            found = stat_item(letter, path, true);
        } else {
            return made.error() == guest_errno::kENOENT || made.error() == guest_errno::kENOTDIR
                       ? kStatusObjectPathNotFound
                       : ntstatus_from_errno(made.error());
        }
    }
    if (!found) return ntstatus_from_errno(found.error());
    const ItemStat carrier = *found;
    ItemStat state = carrier;
    std::string store_path;
    bool refresh = false;
    NTSTATUS result = kStatusSuccess;
    auto existing = find_stream(stream_stores_of(letter, path), stream);
    if (!existing) {
        if (disposition == kOpen || disposition == kOverwrite) return kStatusObjectNameNotFound;
        if (letter.read_only) return kStatusMediaWriteProtected;
        auto created = create_stream_store(letter, path, stream);
        if (!created) return ntstatus_from_errno(created.error());
        store_path = *created;
        state.size = 0;
        refresh = true;
    } else {
        if (disposition == kCreate) return kStatusObjectNameCollision;
        store_path = existing->second;
        state.size = item_size(letter, store_path);
        if (is_overwrite(disposition)) {
            if (letter.read_only) return kStatusMediaWriteProtected;
            auto cut = letter_guest_call(letter, qvproto::GuestOp::truncateFile, {{"path", store_path}, {"size", "0"}});
            if (!cut) return ntstatus_from_errno(cut.error());
            note_change(letter);
            state.size = 0;
            refresh = true;
            result = disposition == kOverwrite ? kStatusSuccess : kStatusObjectNameCollision;
        } else if (disposition == kOpenIf) {
            result = kStatusObjectNameCollision;
        }
    }
    state.file_index = letter_hash(store_path);
    state.is_dir = false;
    // The stream's bytes are a file of their own, not the carrier's.
    state.identity.clear();
    auto file = std::make_unique<LetterFile>();
    file->stream_name = stream;
    file->stream_data_path = store_path;
    file->item = open_item_for(letter, store_path, state, refresh);
    file->path = path;
    file->file_index = state.file_index;
    return store_file(info, std::move(file), result);
}

}  // namespace

NTSTATUS letter_create_file(const char16_t* FileName, void* /*SecurityContext*/, std::uint32_t DesiredAccess,
                            std::uint32_t FileAttributes, std::uint32_t /*ShareAccess*/,
                            std::uint32_t CreateDisposition, std::uint32_t CreateOptions,
                            DOKAN_FILE_INFO* DokanFileInfo) {
    LetterContext& letter = letter_of(DokanFileInfo);
    auto parsed = parse_stream_name(qvwin::wide_text_to_owned(FileName));
    if (auto* failed = std::get_if<NTSTATUS>(&parsed)) return *failed;
    const ParsedName& name = std::get<ParsedName>(parsed);
    auto mapped = guest_path_of(letter, name.path);
    if (!mapped) return kStatusObjectNameInvalid;
    std::string path = *mapped;
    if (is_side_path(letter, path)) return kStatusAccessDenied;
    if (name.stream) return open_stream(letter, path, *name.stream, CreateDisposition, CreateOptions, DokanFileInfo);
    bool wants_dir = (CreateOptions & kDirectoryFile) != 0 || name.wants_index;
    std::uint32_t disposition = CreateDisposition;
    bool may_create = disposition != kOpen && disposition != kOverwrite;
    std::unique_lock create_guard(letter.create_locks[letter_hash(path) % letter.create_locks.size()],
                                  std::defer_lock);
    if (may_create) create_guard.lock();
    // As on Windows, an item waiting for its last close to be deleted cannot be opened again; a
    // create makes a new item in its place.
    if (auto pending = held_delete_pending_item(letter, path)) {
        if (!may_create) return kStatusDeletePending;
        if (letter.read_only) return kStatusMediaWriteProtected;
        if (!pending->is_dir && !pending->removed.load()) {
            auto aside = set_aside_deleted_item(letter, path, pending);
            if (!aside) return ntstatus_from_errno(aside.error());
        }
    }

    ItemStat stat;
    bool refresh = false;
    bool write_attributes = false;
    NTSTATUS result = kStatusSuccess;
    std::string leaf = leaf_of(path);
    // A file the caches say is missing is made at once: the exclusive create is the guest's own
    // answer whether the name is free, and a name taken meanwhile is looked at in the next round.
    const bool create_first = may_create && !wants_dir && !letter.read_only && cached_as_missing(letter, path);
    for (int round = 1;; ++round) {
        // A create that may find the item there asks the guest itself: the letter's caches may say
        // "not there" of an item the guest made since, and taking it for new would answer success
        // over it and start the handle from no bytes. Only an open that fails on a missing item
        // may answer from them.
        std::expected<ItemStat, int> found = round == 1 && create_first
                                                 ? std::unexpected(guest_errno::kENOENT)
                                                 : stat_item(letter, path, may_create);
        if (found && found->is_dir) {
            if (CreateOptions & kNonDirectoryFile) return kStatusFileIsADirectory;
            if (disposition == kCreate) return kStatusObjectNameCollision;
            if (disposition == kSupersede || disposition == kOpenIf || disposition == kOverwriteIf) {
                result = kStatusObjectNameCollision;
            }
            stat = *found;
        } else if (found) {
            if (wants_dir) return kStatusNotADirectory;
            if (disposition == kCreate) return kStatusObjectNameCollision;
            if (windows_attributes(*found, leaf, letter.read_only) & kAttrReadOnly) {
                if (CreateOptions & kDeleteOnClose) {
                    return letter.read_only ? kStatusMediaWriteProtected : kStatusCannotDelete;
                }
                if (is_overwrite(disposition) || (DesiredAccess & kWriteAccess) != 0) {
                    return letter.read_only ? kStatusMediaWriteProtected : kStatusAccessDenied;
                }
            }
            stat = *found;
            if (is_overwrite(disposition)) {
                if (letter.read_only) return kStatusMediaWriteProtected;
                auto cut =
                    letter_guest_call(letter, qvproto::GuestOp::truncateFile, {{"path", path}, {"size", "0"}});
                note_change(letter);
                if (!cut) return ntstatus_from_errno(cut.error());
                std::uint32_t old_bits = found->has_attrs != 0 && disposition != kSupersede ? found->attrs : 0;
                stat.has_attrs = 1;
                stat.attrs = ((old_bits | FileAttributes) & 0x7) | kAttrArchive;
                stat.size = 0;
                stat.changed_secs = now_unix_secs();
                stat.accessed = stat.written = now_filetime();
                refresh = true;
                write_attributes = true;
                result = disposition == kOverwrite ? kStatusSuccess : kStatusObjectNameCollision;
            } else if (disposition == kOpenIf) {
                result = kStatusObjectNameCollision;
            }
        } else {
            if (found.error() != guest_errno::kENOENT) return ntstatus_from_errno(found.error());
            if (disposition == kOpen || disposition == kOverwrite) return kStatusObjectNameNotFound;
            if (letter.read_only) return kStatusMediaWriteProtected;
            // The guest would make missing parents; Windows answers that the path is not there.
            std::string parent = parent_of(path);
            std::expected<void, int> made;
            std::string made_identity;
            // Both creates are exclusive: the guest may make the name between the look above and
            // the create, and only the guest can tell, in the same step, that the item is new.
            if (wants_dir) {
                if (parent != letter.root && parent.size() > letter.root.size()) {
                    auto up = stat_item(letter, parent, true);
                    if (!up || !up->is_dir) return kStatusObjectPathNotFound;
                }
                auto reply = letter_guest_call(letter, qvproto::GuestOp::createDirectory,
                                               {{"path", path}, {"recursive", "0"}, {"exclusive", "1"}});
                if (!reply) made = std::unexpected(reply.error());
                note_change(letter);
            } else {
                // The guest makes no folder, so the create asks for the parent in the same request.
                auto created = create_new_file(letter, path, is_overwrite(disposition));
                if (created) {
                    made_identity = std::move(*created);
                } else {
                    made = std::unexpected(created.error());
                }
                if (made) {
                    note_file_written(letter, path, true);
                } else {
                    note_change(letter);
                    if (made.error() == guest_errno::kENOENT ||
                        made.error() == guest_errno::kENOTDIR)
                        return kStatusObjectPathNotFound;
                }
            }
            // Taken meanwhile: decided again as an item that is there (opened, emptied or a
            // collision), never as a new one. Each further round needs the item gone again.
            if (!made && made.error() == guest_errno::kEEXIST && round < kCreateRounds) continue;
            if (!made) return ntstatus_from_errno(made.error());
            stat = new_item(path, wants_dir);
            stat.identity = made_identity;
            if (wants_dir) {
                stat.attrs = FileAttributes & 0x7;
                stat.has_attrs = stat.attrs != 0 ? 1 : 0;
                stat.mode = 0755;
            } else {
                stat.attrs = FileAttributes & 0x27;
                if (stat.attrs == 0) stat.attrs = kAttrArchive;
                stat.has_attrs = 1;
                stat.mode = 0644;
            }
            refresh = true;
            write_attributes = stat.has_attrs != 0 && (stat.attrs & 0x7) != 0;
        }
        break;
    }
    auto file = std::make_unique<LetterFile>();
    file->is_dir = stat.is_dir;
    file->path = path;
    file->file_index = stat.file_index;
    file->item = open_item_for(letter, path, stat, refresh);
    if (write_attributes) {
        std::lock_guard guard(file->item->lock);
        send_item_meta(letter, path, file->is_dir, file->item->state);
    }
    return store_file(DokanFileInfo, std::move(file), result);
}

}  // namespace letters
