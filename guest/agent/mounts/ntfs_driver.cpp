/*
 * Picks the NTFS driver and runs ntfs-3g as a child process of the agent. mount_ntfs_3g builds the
 * driver's option text, starts it in its own process group and polls until the target directory
 * shows another device number, the child ends or the time runs out. The driver's output goes to a
 * memory file that is read back at the end, whatever the outcome. A child that is serving the
 * mount is left to a detached thread for reaping.
 */
#include "guest/agent/mounts/ntfs_driver.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/mounts/mount_options.hpp"

namespace vellumd {

namespace {

// Counted in sleeps of 10 ms, so at most 6000 polls; the time the calls themselves take comes on
// top.
constexpr int kMountWaitMs = 60000;

bool kernel_lists(const char* type) {
    FILE* file = std::fopen("/proc/filesystems", "re");
    if (file == nullptr) return false;
    char line[128];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        line[std::strcspn(line, "\n")] = 0;
        const char* tab = std::strrchr(line, '\t');
        // The type follows the last tab: "nodev\tproc" gives "proc", and a line for a disk file
        // system starts with the tab.
        found = std::strcmp(tab != nullptr ? tab + 1 : line, type) == 0;
    }
    std::fclose(file);
    return found;
}

// ntfs-3g's exit statuses as the errors a kernel mount would give.
int error_of_exit(int status) {
    // Status 0 also lands in the default: the caller asks only about a driver that ended before
    // its mount was seen, which is a failure whatever the status.
    switch (status) {
        case 12: return EINVAL;   // not NTFS
        case 13: return EUCLEAN;  // inconsistent
        case 14:                  // hibernated or held in Windows' cache
        case 15: return EPERM;    // unclean log
        case 16: return EBUSY;
        case 19:
        case 22: return EACCES;
        case 20: return ENOMEM;
        case 21: return ENODEV;  // no FUSE
        case 127: return ENOENT;
        default: return EINVAL;
    }
}

// The option text ntfs-3g takes: the given words less "dev", "nodev" (as root the driver mounts
// with no flags, and no guest mount holds device nodes), "no_detach" so the agent keeps the driver
// as its child, and "norecover" for a writable mount.
bool driver_options(const char* options, char (&out)[kMountDataSize]) {
    out[0] = 0;
    std::size_t used = 0;
    char work[kMountDataSize];
    std::snprintf(work, sizeof work, "%s", options != nullptr ? options : "");
    bool read_only = false;
    char* save = nullptr;
    for (char* word = strtok_r(work, ",", &save); word != nullptr; word = strtok_r(nullptr, ",", &save)) {
        if (word[0] == 0 || std::strcmp(word, "defaults") == 0 || std::strcmp(word, "dev") == 0) continue;
        if (std::strcmp(word, "ro") == 0) read_only = true;
        if (std::strcmp(word, "rw") == 0) read_only = false;
        if (!append_option(out, used, word)) return false;
    }
    if (!append_option(out, used, "nodev") || !append_option(out, used, "no_detach")) return false;
    // The last of "ro" and "rw" decides, and neither means writable: "rw,noatime" becomes
    // "rw,noatime,nodev,no_detach,norecover", while "ro" becomes "ro,nodev,no_detach".
    return read_only || append_option(out, used, "norecover");
}

bool device_of(const char* path, dev_t& device) {
    struct stat st {};
    if (::stat(path, &st) != 0) return false;
    device = st.st_dev;
    return true;
}

void read_back(int fd, char* messages, std::size_t size) {
    if (size == 0) return;
    // Reads from offset 0 by position, since the driver's writes move the file offset it shares
    // with this descriptor. An error or no output gives an empty text.
    ssize_t n = ::pread(fd, messages, size - 1, 0);
    messages[n > 0 ? n : 0] = 0;
    trim_trailing_space(messages);
}

}  // namespace

const char* ntfs_mount_type() { return kernel_lists(kNtfsKernelType) ? kNtfsKernelType : kNtfsFuseType; }

bool is_ntfs_mount_type(const char* type) {
    return std::strcmp(type, kNtfsKernelType) == 0 || std::strcmp(type, kNtfsFuseType) == 0;
}

int mount_ntfs_3g(const char* source, const char* target, const char* options, char* messages,
                  std::size_t messages_size) {
    if (messages_size > 0) messages[0] = 0;
    char words[kMountDataSize];
    if (!driver_options(options, words)) return ENAMETOOLONG;
    dev_t before = 0;
    // Taken before the driver starts: the mount is recognised by the target's device number
    // differing from this one.
    if (!device_of(target, before)) return errno != 0 ? errno : ENOENT;
    // A memory file rather than a pipe: the driver may live as long as the mount, and with no
    // reader a pipe would fill up or break under it.
    int output = ::memfd_create("ntfs-3g", MFD_CLOEXEC);
    if (output < 0) return errno;
    int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const char* argv[] = {"ntfs-3g", "-o", words, source, target, nullptr};
    pid_t pid = -1;
    int rc = start_process(pid, "ntfs-3g", true, argv, POSIX_SPAWN_SETPGROUP, input, output);
    if (input >= 0) ::close(input);
    if (rc != 0) {
        ::close(output);
        return rc == ENOENT ? ENODEV : rc;
    }
    rc = ETIMEDOUT;
    for (int waited = 0; waited < kMountWaitMs; waited += 10) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            rc = error_of_exit(job_exit_code(status));
            // The child is already reaped here, so its number may be reused; -1 keeps the kill and
            // the reaping below away from it.
            pid = -1;
            break;
        }
        dev_t now = before;
        if (device_of(target, now) && now != before) {
            rc = 0;
            break;
        }
        timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    if (rc == ETIMEDOUT && pid > 0) {
        ::kill(-pid, SIGKILL);
        // Called directly, not on a thread as for a serving driver: the group has just been
        // killed, so its leader ends soon.
        reaper_thread(pid);
        pid = -1;
    }
    // The driver serves the mount until it is unmounted, then ends.
    if (pid > 0) std::thread(reaper_thread, pid).detach();
    read_back(output, messages, messages_size);
    ::close(output);
    return rc;
}

bool ntfs_3g_reports_dirty(const char* device) {
    const char* argv[] = {"ntfsinfo", "--force", "--mft", device, nullptr};
    char output[8192];
    if (run_command(argv, nullptr, 0, 20000, output, sizeof output) != 0) return false;
    const char* flags = std::strstr(output, "Volume Flags:");
    if (flags == nullptr) return false;
    const char* end = std::strchr(flags, '\n');
    const char* dirty = std::strstr(flags, "DIRTY");
    // DIRTY counts only on the "Volume Flags:" line itself; a hit beyond that line's end belongs
    // to other output. A failed run or a missing line reads as not dirty.
    return dirty != nullptr && (end == nullptr || dirty < end);
}

}  // namespace vellumd
