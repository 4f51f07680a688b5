// A hosted VM's folder on the host (H/vm/<id>) belongs to the launcher that made it for as long
// as that launcher lives: the launcher holds a lock on it, which the kernel lets go however the
// launcher ends. The loop devices the guest binds are recorded in the folder as the launcher
// binds them for it (never from what a node in the VM's /dev names), so whoever clears up after
// the VM (its launcher, or the next engine start after a killed one) lets go of those bindings
// and of no other user's.
// Shared by the launchers and the engine; it needs nothing but the C library.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace qvwin {

// Makes the folder (0700, and the folders above it) and holds it: the lock's descriptor, to be
// closed only once the folder is gone, or the failure's text. A sweep of the VM folders never
// sees a folder that is made but not yet held.
std::expected<int, std::string> make_held_vm_folder(const std::string& vm_dir);

// Removes the folder with everything in it, following no link and entering nothing still
// mounted there.
void remove_vm_folder(const std::string& vm_dir);

// Holds H/vm against new VM folders while a sweep looks at them: the lock's descriptor, -1 when
// there is no such folder.
int hold_vm_folders_against_new(const std::string& vms_dir);
// Whether a live launcher holds the folder: one that was killed, or whose main thread ended, is
// not live, even while threads of it still wait in the kernel and keep the lock.
bool vm_folder_held(const std::string& vm_dir);
// The process that took the folder's lock, as the kernel's lock table names it; 0 when none.
pid_t vm_folder_lock_taker(const std::string& vm_dir);

// A binding of the loop device open as `loop` to the file open as `backing` that the launcher is
// about to make for the guest: recorded first by that file (and the FUSE connection it lies on,
// while its server still answers), so that it counts as the VM's even when the launcher dies
// before it records the binding made. False when `loop` is no loop device.
bool record_vm_loop_binding_begun(const std::string& vm_dir, int loop, int backing);
// The binding just made of the loop device open as `loop`: recorded by its sequence number.
void record_vm_loop_binding(const std::string& vm_dir, int loop);
// The binding begun on `loop` failed: it is no longer the VM's, so a later binding of another
// user to the same file is never taken for it.
void record_vm_loop_binding_failed(const std::string& vm_dir, int loop);

// Whether the loop device ("loopN") is bound now with a binding recorded as the VM's.
bool vm_loop_binding(const std::string& vm_dir, const std::string& name);

// For each recorded loop device: while it still holds a binding of the VM's (or one begun for it,
// never recorded as made, to the file recorded), its read-only mark is cleared and it is detached
// (or, while still in use, left to go by itself with its last user); once that binding was let go
// (also by autoclear) and the device is free, only its mark is cleared; a later binding of another
// user is not touched. The kernel keeps the mark across bindings: the next user would get a
// read-only device. The number of devices detached or cleared.
std::size_t release_recorded_loops(const std::string& vm_dir);

// What VMs whose launchers were killed left on the host, let go in the order that frees it: every
// such VM's recorded FUSE connections are aborted first (its processes, and its loop devices over
// files of its own, wait on them), then each VM's loop devices and the immutable marks of its
// sources go. Each step waits a bounded time: one that waits on a connection nobody aborted is
// left to its own thread, and its VM counts as unfinished. A device or file that does not answer
// holds one such thread however many VMs name it: a later wait on it joins the one out. The
// folders are left to the caller.
struct LeftVm {
    std::size_t connections = 0;  // FUSE connections aborted
    std::size_t loops = 0;        // loop devices let go or cleared of their read-only mark
    std::size_t files = 0;        // source files whose immutable mark was taken off
    bool finished = false;        // every step ended in time: nothing of the VM is left to wait on
};
std::vector<LeftVm> release_left_vms(const std::vector<std::string>& vm_dirs);

// A source file the launcher marked immutable for the VM's life, recorded by its identity and its
// path on the host (`fd` is the file, open), so that the mark goes however the launcher ends.
void record_immutable_file(const std::string& vm_dir, int fd, const std::string& host_path);
// Takes the mark off each recorded file that is still the file recorded: otherwise its owner
// could never change, move or delete it again. The number of marks taken off.
std::size_t release_recorded_immutable_files(const std::string& vm_dir);

}  // namespace qvwin
