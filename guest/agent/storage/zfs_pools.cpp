/*
 * Finds ZFS member devices and imports and exports their pools by running lsblk, zpool and zfs and
 * reading what they print. An import stores the pool's name in the current session, or in the
 * legacy status when there is no session; a later import reuses that name while its dataset
 * exists, and export releases the pool it names. Both calls must therefore run under the same
 * current_session. Results of an import or export are judged by listing the pools afterwards
 * rather than by the exit status alone.
 */
#include "guest/agent/storage/zfs_pools.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/own_file_systems.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/block_devices.hpp"

namespace vellumd {

namespace {

bool zfs_loaded() {
    struct stat st {};
    return ::stat("/sys/module/zfs", &st) == 0;
}

// The remembered pool of the current session, or of the legacy export without one.
char* remembered_pool() {
    // The pointer leads into the session or the global status, not to a copy, so writing through
    // it changes what is remembered. Writers treat the target as 256 bytes.
    DriveSession* session = current_session;
    return session != nullptr ? session->zfs_pool : agent_status.legacy.zfs_pool;
}

void clear_links(const char* folder) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return;
    for (;;) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        // Skipping names with a dot covers `.` and `..`. With flags 0 unlinkat removes links and
        // files but no directories.
        if (entry->d_name[0] != '.') ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// The first pool listed by `zpool list` that equals expected (any pool when expected is empty)
// and has a valid name; names from the disk never reach a tool unchecked.
bool pick_imported_pool(const char* expected, char (&out)[256]) {
    const char* argv[] = {"zpool", "list", "-H", "-o", "name", nullptr};
    char output[4096];
    if (run_command(argv, nullptr, 0, 0, output, sizeof output) != 0) return false;
    char* save = nullptr;
    for (char* line = strtok_r(output, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
        trim_leading_space(line);
        trim_trailing_space(line);
        if (line[0] == 0 || !valid_zfs_name(line)) continue;
        if (expected[0] != 0 && std::strcmp(line, expected) != 0) continue;
        std::snprintf(out, sizeof out, "%s", line);
        return true;
    }
    return false;
}

}  // namespace

bool valid_zfs_name(const char* name) {
    std::size_t n = std::strlen(name);
    // 255 characters and the final zero fill the 256-byte buffers that hold pool names.
    if (n < 1 || n > 255) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // A leading letter keeps a name from being read as an option and rejects the `-` that zfs
    // prints for no value. `tank/data` passes, while `/tank`, `tank/` and `tank//data` fail.
    if (!letter(name[0]) || name[n - 1] == '/' || std::strstr(name, "//") != nullptr) return false;
    for (const char* p = name; *p != 0; ++p) {
        char c = *p;
        if (!(letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ':' || c == '/' ||
              c == ' ')) {
            return false;
        }
    }
    return true;
}

bool zfs_dataset_exists(const char* name) {
    // The spelling is checked first, so a bad name never reaches zfs, and without the kernel
    // module the answer is no without running the tool.
    if (!valid_zfs_name(name) || !zfs_loaded()) return false;
    const char* argv[] = {"zfs", "list", "-H", "-o", "name", "-t", "filesystem", name, nullptr};
    char output[4096];
    return run_command(argv, nullptr, 0, 0, output, sizeof output) == 0;
}

int find_zfs_member(const char* prefix, char (&out)[kPathSize]) {
    out[0] = 0;
    // -n drops the heading, -r gives plain columns and -p full device paths. A device without a
    // file system type yields one field, so the sscanf below doesn't return 2 and the line is
    // skipped.
    const char* argv[] = {"lsblk", "-nrpo", "NAME,FSTYPE", nullptr};
    char output[4096];
    if (run_command(argv, nullptr, 0, 0, output, sizeof output) != 0) return ENOENT;
    char* save = nullptr;
    for (char* line = strtok_r(output, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
        char name[4096];
        char type[64];
        if (std::sscanf(line, "%4095s %63s", name, type) != 2) continue;
        // Names beginning with `/dev/vda`, such as `/dev/vda1`, are passed over even when they
        // hold a pool. With prefix `/dev/sdb` the next test then accepts `/dev/sdb` and
        // `/dev/sdb1`; a null or empty prefix accepts what is left.
        if (std::strcmp(type, "zfs_member") != 0 || std::strncmp(name, "/dev/vda", 8) == 0) continue;
        if (prefix != nullptr && prefix[0] != 0 && std::strncmp(name, prefix, std::strlen(prefix)) != 0) continue;
        if (std::strlen(name) >= sizeof out) return ENAMETOOLONG;
        copy_text(out, sizeof out, name);
        return 0;
    }
    return ENOENT;
}

int import_zfs_pools(const char* device, bool force, char* pool, std::size_t size) {
    DriveSession* session = current_session;
    char* remembered = remembered_pool();
    // A repeated import is answered from memory, without looking at the device or `force`.
    if (remembered[0] != 0 && zfs_dataset_exists(remembered)) {
        std::snprintf(pool, size, "%s", remembered);
        return 0;
    }
    char folder[kPathSize];
    if (session != nullptr) {
        std::snprintf(folder, sizeof folder, "%s/zfs-devices-%s", kRunDir, session->id);
    } else {
        std::snprintf(folder, sizeof folder, "%s/zfs-devices", kRunDir);
    }
    if (make_dirs(folder) != 0) return EIO;
    // zpool searches this folder through `-d`, so a link from an earlier run would bring another
    // device into the import. An old link of the same name would also make symlink fail with
    // EEXIST.
    clear_links(folder);
    char link[kPathSize];
    char component[kPathSize];
    base_name(device, component);
    if (join_path(link, folder, component) != 0 || ::symlink(device, link) != 0) return EIO;
    char output[4096];
    if (!zfs_loaded()) {
        // The parameter caps the ZFS cache at 256 MiB (268435456 bytes) and is passed only when
        // the module is loaded here.
        const char* modprobe[] = {"modprobe", "zfs", "zfs_arc_max=268435456", nullptr};
        if (run_command(modprobe, nullptr, 0, 0, output, sizeof output) != 0) {
            set_reply_text("modprobe zfs failed: %s", output);
            return EIO;
        }
    }
    char expected[256] = "";
    if (session != nullptr) {
        // Without a pool name or -a this command only lists what could be imported. The name it
        // shows is later required of the imported pool; without a session `expected` stays empty
        // and the first valid pool is taken.
        const char* list[] = {"zpool", "import", "-d", folder, nullptr};
        int rc = run_command(list, nullptr, 0, 0, output, sizeof output);
        const char* at = rc == 0 ? std::strstr(output, "pool: ") : nullptr;
        if (at != nullptr) std::sscanf(at + 6, "%255s", expected);
        if (expected[0] == 0) {
            set_reply_text("no importable ZFS pool on %s (already in use?)", device);
            return EBUSY;
        }
    }
    make_dirs(kZfsRoot);
    // All three conditions must hold, so an import without a session is read-only.
    bool read_write = agent_status.access_policy_readonly == 0 && session != nullptr && session->read_only == 0;
    const char* rw_import[12];
    int argc = 0;
    // The words come to 6, an optional -f and 4 more, so with the closing null the 12 places are
    // full when `force` is set; a longer command needs a larger array. The cast gives the list one
    // element type, without which it would not compile.
    for (const char* word : {"zpool", "import", "-d", static_cast<const char*>(folder), "-a", "-N"}) rw_import[argc++] = word;
    if (force) rw_import[argc++] = "-f";
    for (const char* word : {"-o", "cachefile=none", "-R", kZfsRoot}) rw_import[argc++] = word;
    rw_import[argc] = nullptr;
    // The read-only import always passes -f, since it doesn't write to a pool another system may
    // have used last, and -m so a missing log device doesn't stop it.
    const char* ro_import[] = {"zpool", "import", "-d", folder, "-a", "-N", "-f", "-m", "-o", "readonly=on",
                               "-o", "cachefile=none", "-R", kZfsRoot, nullptr};
    char import_output[4096];
    int import_status = run_command(read_write ? rw_import : ro_import, nullptr, 0, 0, import_output,
                                    sizeof import_output);
    char found[256];
    if (pick_imported_pool(expected, found)) {
        // A pool can be present but read-only although read-write was asked for. It is then
        // exported and imported again with the same command, and failing that is an error rather
        // than a silent read-only result.
        if (read_write) {
            const char* get[] = {"zpool", "get", "-H", "-o", "value", "readonly", found, nullptr};
            run_command(get, nullptr, 0, 0, output, sizeof output);
            trim_leading_space(output);
            if (std::strcmp(output, "on") == 0) {
                const char* exported[] = {"zpool", "export", found, nullptr};
                run_command(exported, nullptr, 0, 0, output, sizeof output);
                if (run_command(rw_import, nullptr, 0, 0, output, sizeof output) != 0) {
                    set_reply_text("zpool import read-write failed: %s", output);
                    return EIO;
                }
            }
        }
        // The size is written out because `remembered` is a pointer, and sizeof would give the
        // size of the pointer.
        std::snprintf(remembered, 256, "%s", found);
        std::snprintf(pool, size, "%s", found);
        return 0;
    }
    // Only a read-write import without -f can be helped by forcing, so this hint is limited to
    // that case; other failures fall through to the general text.
    if (read_write && !force &&
        (std::strstr(import_output, "another system") != nullptr || std::strstr(import_output, "-f") != nullptr)) {
        set_reply_text("zfs pool was last used by another system (import it with force=1): %.3900s", import_output);
        return EBUSY;
    }
    set_reply_text("zpool import failed (%d): %s", import_status, import_output);
    return EMEDIUMTYPE;
}

int export_zfs_pool() {
    char* remembered = remembered_pool();
    if (remembered[0] == 0) return 0;
    char output[4096] = "";
    // Up to three tries, each failure followed by a sync and half a second's wait, which gives a
    // busy pool up to 1.5 seconds to become free.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const char* argv[] = {"zpool", "export", remembered, nullptr};
        if (run_command(argv, nullptr, 0, 0, output, sizeof output) == 0) break;
        sync_own_file_systems();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The list decides, not the last export: a pool that is no longer listed counts as exported.
    // If it is still there the name is kept, so a later call can try again.
    const char* list[] = {"zpool", "list", "-H", "-o", "name", remembered, nullptr};
    char listed[4096];
    if (run_command(list, nullptr, 0, 0, listed, sizeof listed) == 0) {
        set_reply_text("zfs pool %s could not be exported: %.3800s", remembered, output);
        return EBUSY;
    }
    remembered[0] = 0;
    return 0;
}

}  // namespace vellumd
