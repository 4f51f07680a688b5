/*
 * Turns comma-separated option texts into what mount(2) takes. normalize_mount_options vets a
 * requested text and works the access policy into it; parse_mount_options splits a text into flag
 * bits, by the word table, and the remaining words, which become file-system data. The parser
 * hands on words it does not know, so refusals belong in the normalisation. remount_session parses
 * the session's stored text again for each remount. append_option keeps the texts built here
 * within one fixed buffer size.
 */
#include "guest/agent/mounts/mount_options.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "guest/agent/core/sessions.hpp"
#include "guest/agent/core/status.hpp"

namespace vellumd {

namespace {

struct MountFlagWord {
    const char* word;
    unsigned long flag;
    bool clear;
};

constexpr MountFlagWord kMountFlagTable[] = {
    {"ro", MS_RDONLY, false},          {"rw", MS_RDONLY, true},
    {"nosuid", MS_NOSUID, false},      {"suid", MS_NOSUID, true},
    {"nodev", MS_NODEV, false},        {"dev", MS_NODEV, true},
    {"noexec", MS_NOEXEC, false},      {"exec", MS_NOEXEC, true},
    {"sync", MS_SYNCHRONOUS, false},   {"async", MS_SYNCHRONOUS, true},
    {"dirsync", MS_DIRSYNC, false},    {"noatime", MS_NOATIME, false},
    {"atime", MS_NOATIME, true},       {"nodiratime", MS_NODIRATIME, false},
    {"diratime", MS_NODIRATIME, true}, {"relatime", MS_RELATIME, false},
    {"norelatime", MS_RELATIME, true}, {"strictatime", MS_STRICTATIME, false},
    {"lazytime", MS_LAZYTIME, false},  {"nolazytime", MS_LAZYTIME, true},
    {"silent", MS_SILENT, false},      {"loud", MS_SILENT, true},
};

const MountFlagWord* find_flag_word(const char* word) {
    for (const MountFlagWord& entry : kMountFlagTable) {
        if (std::strcmp(entry.word, word) == 0) return &entry;
    }
    return nullptr;
}

// The kernel takes these words as superblock flags wherever they stand in the data text, whatever
// follows "=": "rw=1" makes a superblock writable under a read-only mount. The plain words ro, rw,
// sync, async, dirsync, lazytime and nolazytime are mount flags of the table above, never data.
bool is_superblock_flag_word(const char* word) {
    constexpr const char* kSuperblockFlags[] = {"ro", "rw", "sync", "async", "dirsync", "lazytime", "nolazytime",
                                                "mand", "nomand"};
    const char* equals = std::strchr(word, '=');
    std::size_t key_length = equals != nullptr ? static_cast<std::size_t>(equals - word) : std::strlen(word);
    for (const char* flag : kSuperblockFlags) {
        // Comparing lengths first keeps prefixes apart: the key of "rw=1" is its first 2
        // characters and equals "rw", while "r" and "rwx" match nothing.
        if (std::strlen(flag) != key_length || std::strncmp(word, flag, key_length) != 0) continue;
        // "rw=1" is reported for its "=", "mand" because the table lacks it and it would end up as
        // data; plain "rw" is not, since the parser makes it a flag.
        return equals != nullptr || find_flag_word(word) == nullptr;
    }
    return false;
}

}  // namespace

bool append_option(char (&out)[kMountDataSize], std::size_t& used, const char* word) {
    std::size_t n = std::strlen(word);
    std::size_t comma = used > 0 ? 1 : 0;
    // One byte stays free for the terminator: with used at 4090, a word of 4 characters makes 4095
    // and fits, one of 5 makes 4096 and is refused. A refusal leaves out and used as they were.
    if (used + comma + n >= kMountDataSize) return false;
    if (comma != 0) out[used++] = ',';
    std::memcpy(out + used, word, n + 1);
    used += n;
    return true;
}

int parse_mount_options(const char* text, unsigned long& flags, char (&data)[kMountDataSize]) {
    flags = 0;
    data[0] = 0;
    char work[kMountDataSize];
    std::snprintf(work, sizeof work, "%s", text != nullptr ? text : "");
    std::size_t used = 0;
    char* save = nullptr;
    for (char* word = strtok_r(work, ",", &save); word != nullptr; word = strtok_r(nullptr, ",", &save)) {
        if (word[0] == 0 || std::strcmp(word, "defaults") == 0) continue;
        if (const MountFlagWord* entry = find_flag_word(word); entry != nullptr) {
            // Later words override earlier ones: "ro,rw" ends without MS_RDONLY, "rw,ro" with it.
            flags = entry->clear ? flags & ~entry->flag : flags | entry->flag;
            continue;
        }
        if (!append_option(data, used, word)) return ENAMETOOLONG;
    }
    return 0;
}

int remount_session(const DriveSession& session, unsigned long read_only) {
    unsigned long flags = 0;
    char data[kMountDataSize];
    if (parse_mount_options(session.mount_options, flags, data) != 0) return ENAMETOOLONG;
    // A remount replaces the mount's flags, so the stored ones are given again. The caller alone
    // decides on MS_RDONLY, whatever the stored text says, and MS_NODEV is set even after a "dev"
    // word.
    flags = read_only | (flags & ~(MS_RDONLY | MS_REMOUNT)) | MS_REMOUNT | MS_NODEV;
    errno = 0;
    if (::mount(session.device, session.mount_root, nullptr, flags, data[0] != 0 ? data : nullptr) == 0) return 0;
    return errno != 0 ? errno : EIO;
}

int normalize_mount_options(const char* text, char (&out)[kMountDataSize]) {
    bool read_only = agent_status.access_policy_readonly != 0;
    out[0] = 0;
    std::size_t used = 0;
    if (read_only) append_option(out, used, "ro");
    if (text == nullptr || text[0] == 0) return 0;
    // A copy of the full length, as strtok_r writes into it: an overlong text then fails in
    // append_option instead of being cut to fit.
    std::unique_ptr<char, FreeDeleter> work(strdup(text));
    if (!work) return ENOMEM;
    char* save = nullptr;
    for (char* word = strtok_r(work.get(), ",", &save); word != nullptr; word = strtok_r(nullptr, ",", &save)) {
        if (word[0] == 0) continue;
        // A word with white space or control bytes is no mount option; it only hides one from the checks.
        for (const char* p = word; *p != 0; ++p) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed and be
            // refused as control bytes, and with them any UTF-8 text.
            if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f) return EINVAL;
        }
        if (is_superblock_flag_word(word)) return EINVAL;
        if (read_only && (std::strcmp(word, "rw") == 0 || std::strcmp(word, "ro") == 0)) continue;
        if (!append_option(out, used, word)) return ENAMETOOLONG;
    }
    return 0;
}

}  // namespace vellumd
