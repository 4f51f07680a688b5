/*
 * Flushes either the whole kernel or, in hosted mode, one file system at a time through a
 * descriptor opened on its mount point. Ownership is decided by mount id: ids in the table when
 * note_mounts_at_start ran are left out. The mutex guards the noted ids and the flag that says
 * they were taken.
 */
#include "guest/agent/core/own_file_systems.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "guest/agent/core/agent.hpp"

namespace vellumd {
namespace {

std::mutex start_lock;
std::set<unsigned long> mounts_at_start;
bool noted = false;

struct Mount {
    unsigned long id = 0;
    std::string point;
};

// mountinfo writes a space, tab, newline or backslash of a path as \ooo.
std::string unescaped(const char* text) {
    std::string out;
    for (const char* p = text; *p != 0; ++p) {
        // The tests run left to right and stop at the terminator, so a backslash near the end
        // reads nothing beyond it.
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
            out.push_back(static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0')));
            p += 3;
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

std::vector<Mount> current_mounts() {
    std::vector<Mount> mounts;
    FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) return mounts;
    char point[4096];
    unsigned long id = 0;
    char line[8192];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        // Skipped fields don't count towards the 2, and the width 4095 leaves room in point for
        // the terminator.
        if (std::sscanf(line, "%lu %*u %*s %*s %4095s", &id, point) == 2) mounts.push_back({id, unescaped(point)});
    }
    std::fclose(table);
    return mounts;
}

}  // namespace

void note_mounts_at_start() {
    std::lock_guard guard(start_lock);
    for (const Mount& mount : current_mounts()) mounts_at_start.insert(mount.id);
    noted = true;
}

void sync_own_file_systems() {
    if (!hosted_mode) {
        ::sync();
        return;
    }
    std::vector<Mount> own;
    {
        // Held only while the list is built, so a slow flush doesn't block others. Until the start
        // mounts are noted, the list stays empty.
        std::lock_guard guard(start_lock);
        for (Mount& mount : current_mounts())
            if (noted && mounts_at_start.count(mount.id) == 0) own.push_back(std::move(mount));
    }
    for (const Mount& mount : own) {
        int fd = ::open(mount.point.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // A mount point that can't be opened is passed over, so the remaining ones are still
        // flushed.
        if (fd < 0) continue;
        ::syncfs(fd);
        ::close(fd);
    }
}

}  // namespace vellumd
