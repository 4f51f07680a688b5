/*
 * Turns Windows names and guest results into what a letter's callbacks work with.
 * parse_stream_name splits a name into path and stream, and open_item_for hands out the OpenItem
 * that handles of one guest path share. That item holds the last known size, times and attributes;
 * item_snapshot reads them back under the item's lock, and windows_attributes makes Windows flags
 * of them. The table of items is guarded by the letter's open_lock, which is taken before an
 * item's own lock.
 */
#include "engine/letters/open_items.hpp"

#include <algorithm>

#include "engine/letters/guest_calls.hpp"
#include "engine/letters/letter_support.hpp"
#include "qvproto/guest_errno.hpp"

namespace letters {

namespace guest_errno = qvproto::guest_errno;

// Several guest errors fold into one status, so the result cannot be mapped back: kEBUSY and
// kETXTBSY both give a sharing violation. An errno without a case becomes an unexpected I/O error,
// never a success.
NTSTATUS ntstatus_from_errno(int error) {
    switch (error) {
    case 0: return kStatusSuccess;
    case guest_errno::kEPERM:
    case guest_errno::kEACCES:
        return kStatusAccessDenied;
    case guest_errno::kENOENT:
        return kStatusObjectNameNotFound;
    case guest_errno::kEIO:
    case guest_errno::kENXIO:
    case guest_errno::kEUCLEAN:
        return kStatusIoDeviceError;
    case guest_errno::kEBADF:
        return kStatusInvalidHandle;
    case guest_errno::kENOMEM:
        return kStatusInsufficientResources;
    case guest_errno::kEBUSY:
    case guest_errno::kETXTBSY:
        return kStatusSharingViolation;
    case guest_errno::kEEXIST:
        return kStatusObjectNameCollision;
    case guest_errno::kEXDEV:
        return kStatusNotSameDevice;
    case guest_errno::kENODEV:
        return kStatusNoSuchDevice;
    case guest_errno::kENOTDIR:
        return kStatusObjectPathNotFound;
    case guest_errno::kEISDIR:
        return kStatusFileIsADirectory;
    case guest_errno::kEINVAL:
    case guest_errno::kEOVERFLOW:
        return kStatusInvalidParameter;
    case guest_errno::kENFILE:
    case guest_errno::kEMFILE:
        return kStatusTooManyOpenedFiles;
    case guest_errno::kEFBIG:
        return kStatusFileTooLarge;
    case guest_errno::kENOSPC:
    case guest_errno::kEDQUOT:
        return kStatusDiskFull;
    case guest_errno::kEROFS:
        return kStatusMediaWriteProtected;
    case guest_errno::kENAMETOOLONG:
    case guest_errno::kELOOP:
    case guest_errno::kEILSEQ:
        return kStatusObjectNameInvalid;
    case guest_errno::kENOSYS:
    case guest_errno::kEOPNOTSUPP:
        return kStatusNotSupported;
    case guest_errno::kENOTEMPTY:
        return kStatusDirectoryNotEmpty;
    case guest_errno::kETIMEDOUT:
        return kStatusIoTimeout;
    // The guest's file under the name is not the one the handle opened.
    case guest_errno::kESTALE:
        return kStatusFileDeleted;
    case kNoGuestStatus:
        return kStatusConnectionDisconnected;
    default: return kStatusUnexpectedIoError;
    }
}

// Looks for the stream's colon in the last component alone. "\dir\a.txt:s:$DATA" has its last
// backslash at 4 and the colon at 10, so the path is "\dir\a.txt" and the stream "s".
std::variant<ParsedName, NTSTATUS> parse_stream_name(std::string name) {
    std::size_t last = name.rfind('\\');
    std::string_view folder = last == std::string::npos ? std::string_view() : std::string_view(name).substr(0, last);
    if (folder.find(':') != std::string_view::npos) return kStatusObjectNameInvalid;
    std::size_t component = last == std::string::npos ? 0 : last + 1;
    std::size_t colon = name.find(':', component);
    ParsedName parsed;
    if (colon == std::string::npos) {
        parsed.path = std::move(name);
        return parsed;
    }
    parsed.path = name.substr(0, colon);
    // ":s" has its colon at 0 and no path before it; the stream then belongs to the root.
    if (parsed.path.empty()) parsed.path = "\\";
    std::string rest = name.substr(colon + 1);
    // Splits once more at most: "s:$DATA:x" leaves the type "$DATA:x", which matches no accepted
    // type and is refused.
    std::size_t second = rest.find(':');
    std::string stream = second == std::string::npos ? rest : rest.substr(0, second);
    std::string type = second == std::string::npos ? std::string() : rest.substr(second + 1);
    // "a::$DATA" and "a:" both mean the file's own data, so stream stays unset.
    if (stream.empty()) {
        if (type.empty() || equals_ignoring_ascii_case(type, "$DATA")) return parsed;
        if (equals_ignoring_ascii_case(type, "$INDEX_ALLOCATION")) {
            parsed.wants_index = true;
            return parsed;
        }
        return kStatusObjectNameInvalid;
    }
    if (!type.empty() && !equals_ignoring_ascii_case(type, "$DATA")) return kStatusObjectNameInvalid;
    if (stream.find_first_of("\\/*?<>|\"") != std::string::npos) return kStatusObjectNameInvalid;
    parsed.stream = stream;
    return parsed;
}

std::uint32_t windows_attributes(const ItemStat& stat, std::string_view name, bool read_only) {
    std::uint32_t value = 0;
    if (stat.has_attrs == 1) {
        // Stored attributes win over mode and name. The mask drops a stored directory bit, since
        // is_dir decides that one.
        value = stat.attrs & 0x27;
    } else {
        if (!stat.is_dir) {
            value = kAttrArchive;
            // A mode of 0 does not count as unwritable. Mode 0444 shares no bit with 0222 and
            // gives 0x21, while 0644 gives 0x20.
            if (stat.mode != 0 && (stat.mode & 0222) == 0) value |= kAttrReadOnly;
        }
        if (name.size() > 1 && name[0] == '.') value |= kAttrHidden;
    }
    // A directory returns before read_only is looked at, and the mask 0xF drops its archive bit:
    // 0x22 becomes 0x12.
    if (stat.is_dir) return (value & 0xF) | kAttrDirectory;
    if (read_only) value |= kAttrReadOnly;
    return value == 0 ? kAttrNormal : value;
}

std::optional<std::pair<std::string, std::string>> find_stream(
    const std::vector<std::pair<std::string, std::string>>& streams, const std::string& name) {
    for (const auto& entry : streams) {
        if (equals_ignoring_ascii_case(entry.first, name)) return entry;
    }
    return std::nullopt;
}

namespace {
// The caller holds the item's lock when other handles can already reach it. is_dir and identity
// lie outside the state and stay as they are.
void set_state(ItemState& state, const ItemStat& stat) {
    state.has_attrs = stat.has_attrs;
    state.attrs = stat.attrs;
    state.size = stat.size;
    state.stored_size = stat.size;
    state.changed_secs = stat.changed_secs;
    state.created = stat.created;
    state.accessed = stat.accessed;
    state.written = stat.written;
    state.mode = stat.mode;
}
}  // namespace

std::shared_ptr<OpenItem> open_item_for(LetterContext& letter, const std::string& path, const ItemStat& stat,
                                        bool refresh) {
    std::lock_guard guard(letter.open_lock);
    auto it = letter.open_items.find(path);
    // An item waiting for its last close to be deleted is never shared: a new open is a new item.
    // Nor is one whose file the guest replaced under the name since.
    const bool same_file = it != letter.open_items.end() &&
                           (stat.identity.empty() || it->second->identity.empty() || it->second->identity == stat.identity);
    // The table itself holds one reference, so a count of 2 or more means that someone else still
    // holds the item. An entry nobody else holds is replaced by a new item with fresh state. An
    // identity missing on either side passes as the same file.
    if (it != letter.open_items.end() && it->second.use_count() >= 2 && !it->second->delete_pending.load() &&
        same_file) {
        std::shared_ptr<OpenItem> item = it->second;
        if (refresh) {
            std::lock_guard item_guard(item->lock);
            set_state(item->state, stat);
        }
        item->open_count.fetch_add(1);
        return item;
    }
    auto item = std::make_shared<OpenItem>();
    set_state(item->state, stat);
    item->open_count = 1;
    item->is_dir = stat.is_dir;
    item->identity = stat.identity;
    letter.open_items[path] = item;
    return item;
}

// Counts items, not handles: two opens that share one file's item count once. Folders and entries
// whose open_count is back at 0 are left out.
std::uint64_t open_file_count(LetterContext& letter) {
    std::lock_guard guard(letter.open_lock);
    return static_cast<std::uint64_t>(std::count_if(letter.open_items.begin(), letter.open_items.end(), [](auto& e) {
        return !e.second->is_dir && e.second->open_count.load() != 0;
    }));
}

// Returns a copy, so a caller can go on to a guest call without holding path_lock.
std::string current_path(const LetterFile& file) {
    std::lock_guard guard(file.path_lock);
    return file.path;
}

std::string item_name(const LetterFile& file) {
    std::string path = current_path(file);
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

std::string data_path(const LetterFile& file) { return file.stream_name ? file.stream_data_path : current_path(file); }

// Size, times and attributes come from the shared item under one hold of its lock, so they belong
// together; the index and the kind come from the handle.
ItemStat item_snapshot(const LetterFile& file) {
    ItemStat stat;
    std::lock_guard guard(file.item->lock);
    const ItemState& s = file.item->state;
    stat.has_attrs = s.has_attrs;
    stat.attrs = s.attrs;
    stat.size = s.size;
    stat.changed_secs = s.changed_secs;
    stat.created = s.created;
    stat.accessed = s.accessed;
    stat.written = s.written;
    stat.mode = s.mode;
    stat.file_index = file.file_index;
    stat.is_dir = file.is_dir;
    return stat;
}

// GlobalContext must point to the LetterContext while callbacks run; nothing here checks it.
LetterContext& letter_of(DOKAN_FILE_INFO* info) {
    return *reinterpret_cast<LetterContext*>(info->DokanOptions->GlobalContext);
}

LetterFile* file_of(DOKAN_FILE_INFO* info) { return reinterpret_cast<LetterFile*>(info->Context); }

}  // namespace letters
