/*
 * Answers Dokan's read-only callbacks for a letter. Those about an open item take the handle from
 * the callback's info and use its current path, not the name Dokan passes. Listings, stream lists
 * and free space ask the guest, while file information comes from the shared item's state, and
 * volume and security data from the letter's own settings. Guest errors pass through
 * ntstatus_from_errno. The one thing written back to the letter is the cached free space, under
 * free_lock.
 */
#include "engine/letters/queries.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "engine/letters/guest_calls.hpp"
#include "engine/letters/guest_items.hpp"
#include "engine/letters/item_status.hpp"
#include "engine/letters/open_items.hpp"
#include "engine/letters/winmeta.hpp"
#include "qvproto/guest_errno.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvproto/records.hpp"
#include "qvproto/windows_names.hpp"
#include "qvwin/base/security_descriptor.hpp"
#include "qvwin/base/wide_text.hpp"

namespace letters {

namespace guest_errno = qvproto::guest_errno;
namespace {

// How long a free space answer serves without asking the guest again. An older one is still used
// when the guest fails to answer.
constexpr auto kFreeSpaceLife = std::chrono::seconds(2);

// Low half first, then high: 0x100000002 becomes {2, 1}. The value is not converted, so times must
// arrive in FILETIME units.
DOKAN_FILETIME split(std::uint64_t value) {
    return {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}

// Takes both names because they serve different ends: the Windows name is what the caller sees,
// the guest name decides whether a leading dot hides the item.
void fill_find_data(const std::string& windows_name, const std::string& guest_name, const ItemStat& stat,
                    DOKAN_FILL_FIND_DATA fill, DOKAN_FILE_INFO* info, bool read_only) {
    std::u16string wide = qvwin::to_wide_text(windows_name);
    // cFileName holds 260 units with its terminator, so 259 is the longest name that fits. A
    // longer one is left out of the listing, since a cut name would point at no item or at another
    // one. The terminator comes from the zeroed struct.
    if (wide.empty() || wide.size() >= 260) return;
    DOKAN_FIND_DATAW data{};
    data.dwFileAttributes = windows_attributes(stat, guest_name, read_only);
    data.ftCreationTime = split(stat.created);
    data.ftLastAccessTime = split(stat.accessed);
    data.ftLastWriteTime = split(stat.written);
    if (!stat.is_dir) {
        // 5 GiB is 0x140000000 and splits into high 1 and low 0x40000000. Folders keep the zeros.
        data.nFileSizeHigh = static_cast<std::uint32_t>(stat.size >> 32);
        data.nFileSizeLow = static_cast<std::uint32_t>(stat.size);
    }
    std::memcpy(data.cFileName, wide.data(), wide.size() * sizeof(char16_t));
    fill(&data, info);
}

// An absent field gives nullopt, which lets the caller tell it from a reported 0.
std::optional<std::uint64_t> unsigned_field(const qvproto::TextMap& form, std::string_view key) {
    auto it = form.find(key);
    return it == form.end() ? std::nullopt : parse_unsigned(it->second);
}

}  // namespace

void copy_to_wide_buffer(const std::string& text, char16_t* buffer, std::uint32_t size) {
    // With a size of 0, size - 1 would wrap to the largest 32-bit value and the copy would run
    // past the buffer.
    if (size == 0 || buffer == nullptr) return;
    std::u16string wide = qvwin::to_wide_text(text);
    // size counts UTF-16 units with the terminator: for a size of 4, "LABEL" is cut to "LAB" and a
    // zero.
    std::size_t count = std::min<std::size_t>(wide.size(), size - 1);
    std::memcpy(buffer, wide.data(), count * sizeof(char16_t));
    buffer[count] = 0;
}

NTSTATUS letter_find_files(const char16_t*, DOKAN_FILL_FIND_DATA FillFindData, DOKAN_FILE_INFO* info) {
    LetterFile* file = file_of(info);
    if (file == nullptr) return kStatusInvalidHandle;
    LetterContext& letter = letter_of(info);
    auto listing = list_guest_folder(letter, current_path(*file));
    if (!listing) return ntstatus_from_errno(listing.error());
    for (const auto& entry : *listing) {
        fill_find_data(qvproto::to_windows_name(entry.name), entry.name, entry.stat, FillFindData, info,
                       letter.read_only);
    }
    return kStatusSuccess;
}

NTSTATUS letter_find_files_with_pattern(const char16_t*, const char16_t* SearchPattern,
                                        DOKAN_FILL_FIND_DATA FillFindData, DOKAN_FILE_INFO* info) {
    std::string pattern = qvwin::wide_text_to_owned(SearchPattern);
    LetterFile* file = file_of(info);
    if (file == nullptr) return kStatusInvalidHandle;
    // Only a plain name is answered here, with one stat in place of a whole listing. For
    // wildcards, among them the DOS forms <, > and ", this status makes Dokan call
    // letter_find_files and filter the entries itself.
    if (pattern.empty() || pattern.find_first_of("*?<>\"") != std::string::npos) return kStatusNotImplemented;
    LetterContext& letter = letter_of(info);
    // "." and ".." name no entry of the folder, and a NUL byte would cut the path short.
    auto guest_name = guest_child_name(pattern);
    if (!guest_name) return kStatusSuccess;
    std::string child = fmt::format("{}/{}", trim_slashes(current_path(*file)), *guest_name);
    auto stat = stat_item(letter, child);
    // A name that is not there is an empty result, not an error; other guest errors are passed on.
    if (!stat)
        return stat.error() == guest_errno::kENOENT ? kStatusSuccess
                                                    : ntstatus_from_errno(stat.error());
    // The entry carries the name as the caller spelled it, while its attributes follow the guest's
    // name.
    fill_find_data(pattern, *guest_name, *stat, FillFindData, info, letter.read_only);
    return kStatusSuccess;
}

NTSTATUS letter_get_file_information(const char16_t*, DOKAN_HANDLE_FILE_INFORMATION* Buffer, DOKAN_FILE_INFO* info) {
    LetterFile* file = file_of(info);
    if (file == nullptr) return kStatusInvalidHandle;
    LetterContext& letter = letter_of(info);
    // Makes no guest call: the answer is the state shared by the handles of the item.
    ItemStat stat = item_snapshot(*file);
    *Buffer = {};
    Buffer->dwFileAttributes = windows_attributes(stat, item_name(*file), letter.read_only);
    Buffer->ftCreationTime = split(stat.created);
    Buffer->ftLastAccessTime = split(stat.accessed);
    Buffer->ftLastWriteTime = split(stat.written);
    Buffer->dwVolumeSerialNumber = letter.volume_serial;
    std::uint64_t size = stat.is_dir ? 0 : stat.size;
    Buffer->nFileSizeHigh = static_cast<std::uint32_t>(size >> 32);
    Buffer->nFileSizeLow = static_cast<std::uint32_t>(size);
    // A fixed figure; the guest's own link count is not consulted.
    Buffer->nNumberOfLinks = 1;
    Buffer->nFileIndexHigh = static_cast<std::uint32_t>(stat.file_index >> 32);
    Buffer->nFileIndexLow = static_cast<std::uint32_t>(stat.file_index);
    return kStatusSuccess;
}

NTSTATUS letter_get_volume_information(char16_t* VolumeNameBuffer, std::uint32_t VolumeNameSize,
                                       std::uint32_t* VolumeSerialNumber, std::uint32_t* MaximumComponentLength,
                                       std::uint32_t* FileSystemFlags, char16_t* FileSystemNameBuffer,
                                       std::uint32_t FileSystemNameSize, DOKAN_FILE_INFO* info) {
    LetterContext& letter = letter_of(info);
    copy_to_wide_buffer(letter.label, VolumeNameBuffer, VolumeNameSize);
    copy_to_wide_buffer(letter.fs_type, FileSystemNameBuffer, FileSystemNameSize);
    // Each of these out pointers may be null when the caller does not want the value.
    if (VolumeSerialNumber) *VolumeSerialNumber = letter.volume_serial;
    if (MaximumComponentLength) *MaximumComponentLength = 255;
    // A read-only letter reports 0x40007 | 0x80000 = 0xC0007.
    if (FileSystemFlags) *FileSystemFlags = 0x40007 | (letter.read_only ? 0x80000 : 0);
    return kStatusSuccess;
}

NTSTATUS letter_get_disk_free_space(std::uint64_t* FreeBytesAvailable, std::uint64_t* TotalNumberOfBytes,
                                    std::uint64_t* TotalNumberOfFreeBytes, DOKAN_FILE_INFO* info) {
    LetterContext& letter = letter_of(info);
    FreeSpace cached;
    {
        // Copies the cache and lets go of the lock, so a slow guest call does not hold up other
        // users of it. Two callers may then both ask the guest, and the later store stays.
        std::lock_guard guard(letter.free_lock);
        cached = letter.free_space;
    }
    auto answer = [&](std::uint64_t total, std::uint64_t available) {
        if (FreeBytesAvailable) *FreeBytesAvailable = available;
        if (TotalNumberOfFreeBytes) *TotalNumberOfFreeBytes = available;
        if (TotalNumberOfBytes) *TotalNumberOfBytes = total;
        return kStatusSuccess;
    };
    // With an answer stored at 0 s, a query at 1 s is served from it and one at 3 s asks the
    // guest. An unset time means there is no figure to reuse.
    if (cached.at && Clock::now() - *cached.at < kFreeSpaceLife) return answer(cached.total, cached.available);
    auto reply = letter_guest_call(letter, qvproto::GuestOp::diagnose, {{"tool", "statfs"}, {"path", letter.root}});
    if (!reply) {
        // A change since the last answer made it unset: the old figure would be wrong now.
        if (cached.at) return answer(cached.total, cached.available);
        return ntstatus_from_errno(reply.error());
    }
    qvproto::TextMap form = qvproto::parse_form_body(*reply);
    std::uint64_t total = unsigned_field(form, qvproto::diagnose::total).value_or(0);
    std::uint64_t available = unsigned_field(form, qvproto::diagnose::available).value_or(0);
    // Kept optional, unlike the two above, so ext_usable_free can tell a missing figure from 0.
    std::optional<std::uint64_t> free = unsigned_field(form, qvproto::diagnose::free);
    // The second adjustment works on the result of the first, so the order matters.
    available = qvproto::ext_usable_free(total, available, free, letter.fs_type, letter.reserved_hint);
    available = qvproto::xfs_usable_free(total, available, letter.fs_type, letter.read_only, std::nullopt).second;
    {
        std::lock_guard guard(letter.free_lock);
        letter.free_space = {total, available, Clock::now()};
    }
    return answer(total, available);
}

NTSTATUS letter_find_streams(const char16_t*, DOKAN_FILL_FIND_STREAM_DATA FillFindStreamData, void* FindStreamContext,
                             DOKAN_FILE_INFO* info) {
    LetterFile* file = file_of(info);
    if (file == nullptr) return kStatusInvalidHandle;
    LetterContext& letter = letter_of(info);
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    std::string path = current_path(*file);
    // A folder has no unnamed data stream and lists its named ones alone.
    if (!file->is_dir) {
        std::uint64_t size = 0;
        // On a stream's handle the main file's size is asked from the guest and not read from the
        // handle's item. A failed stat shows as size 0 and the listing goes on.
        if (file->stream_name) {
            auto stat = stat_item(letter, path);
            size = stat ? stat->size : 0;
        } else {
            std::lock_guard guard(file->item->lock);
            size = file->item->state.size;
        }
        entries.emplace_back("::$DATA", size);
    }
    for (const auto& [name, store] : stream_stores_of(letter, path)) {
        entries.emplace_back(fmt::format(":{}:$DATA", name), item_size(letter, store));
    }
    for (const auto& [name, size] : entries) {
        std::u16string wide = qvwin::to_wide_text(name);
        // cStreamName has 296 units, so 295 leave room for the terminator. A longer name is
        // skipped.
        if (wide.size() > 295) continue;
        DOKAN_FIND_STREAM_DATA data{};
        data.StreamSize = static_cast<std::int64_t>(size);
        std::memcpy(data.cStreamName, wide.data(), wide.size() * sizeof(char16_t));
        // A false return means the caller's buffer is full, so the rest is not sent.
        if (!FillFindStreamData(&data, FindStreamContext)) return kStatusBufferOverflow;
    }
    return kStatusSuccess;
}

// Full access for the administrators and the app's user only: a letter is no door for the
// other users of the machine.
NTSTATUS letter_get_file_security(const char16_t*, std::uint32_t* SecurityInformation, void* SecurityDescriptor,
                                  std::uint32_t BufferLength, std::uint32_t* LengthNeeded, DOKAN_FILE_INFO* info) {
    std::uint32_t wanted = *SecurityInformation;
    // Bit 0x1 asks for the owner, 0x2 for the group and 0x4 for the access list; a request with
    // none of them is not handled here.
    if ((wanted & 0x7) == 0) return kStatusNotImplemented;
    LetterContext& letter = letter_of(info);
    std::string sddl;
    if (wanted & 0x1) sddl += "O:BA";
    if (wanted & 0x2) sddl += "G:SY";
    // Wanted bits 0x5 on a file build "O:BAD:AI(A;ID;FA;;;BA)", plus a like entry for owner_sid
    // when it is set. A folder's list is protected from its parent (P) and its entries pass to
    // children (OICI); a file's entries are marked as inherited (ID).
    if (wanted & 0x4) {
        std::string rights = info->IsDirectory ? "OICI;FA" : "ID;FA";
        sddl += info->IsDirectory ? "D:PAI" : "D:AI";
        sddl += fmt::format("(A;{};;;BA)", rights);
        if (!letter.owner_sid.empty()) sddl += fmt::format("(A;{};;;{})", rights, letter.owner_sid);
    }
    auto descriptor = qvwin::security_descriptor_from_sddl(sddl);
    if (!descriptor) return kStatusNotImplemented;
    *LengthNeeded = static_cast<std::uint32_t>(descriptor->size());
    // LengthNeeded is set before this test, so a caller with a short buffer learns what size to
    // come back with.
    if (BufferLength < descriptor->size()) return kStatusBufferOverflow;
    std::memcpy(SecurityDescriptor, descriptor->data(), descriptor->size());
    return kStatusSuccess;
}

}  // namespace letters
