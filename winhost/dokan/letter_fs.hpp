// One mounted file system: the operation table of the caller served through libfuse3 at the
// letter's folder, each FUSE call translated into the Windows-style calls the table expects.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "winhost/dokan/dokan_api.hpp"

struct fuse;

namespace dokan {

struct Handle;

struct LetterFs {
    DOKAN_OPTIONS* options = nullptr;
    DOKAN_OPERATIONS* operations = nullptr;
    std::string mount_dir;
    // Held from before the mount until after the unmount: one file system per letter on the
    // host, whichever process serves it.
    int letter_lock = -1;
    uid_t owner = 0;  // besides root, the one user who may reach the letter; 0 = root only
    bool read_only = false;
    struct fuse* fuse = nullptr;
    // The helper that unmounts the letter should this process die (auto_unmount), and our end of
    // its socket: it waits until that end closes, so the unmount closes it.
    pid_t unmount_helper = -1;
    int helper_socket = -1;
    // The control folder of the letter's FUSE connection, to end it should it outlive the mount.
    int connection_folder = -1;
    std::thread loop;
    std::atomic<bool> closing{false};
    std::atomic<bool> loop_done{false};
    // Opens the file system has not closed yet: a forced unmount ends the loop without closing
    // them, so the unmount closes what is left.
    std::mutex handles_lock;
    std::set<Handle*> handles;
};

// 0, or the status DokanCreateFileSystem reports.
int start_letter_fs(LetterFs& fs);
// Unmounts and returns when no operation of the letter runs any more.
void stop_letter_fs(LetterFs& fs);
// Unmounts the letters whose process died and whose helper did not unmount them (it was killed
// too): dead mounts that would hold their letters for good. Returns how many.
int remove_dead_letters();

}  // namespace dokan
