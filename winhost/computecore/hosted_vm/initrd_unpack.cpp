/*
 * Unpacks the initrd by running gzip and cpio as child processes joined by a pipe, then gives the
 * unpacked tree to the guest root's host id. The parent opens the archive and makes the pipe, so
 * the children get descriptors and fixed arguments. Both children are reaped before the result is
 * judged, and ownership changes only once both succeeded. The owner reaches the tree walk through
 * a file-level variable, so two unpackings must not run at once in one process.
 */
#include "winhost/computecore/hosted_vm/initrd_unpack.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace hosted_vm {
namespace {

bool exited_ok(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // A child ended by a signal, as gzip may be by SIGPIPE when cpio quits early, counts as
    // failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

uid_t unpacked_owner = 0;

int give_to_owner(const char* path, const struct stat*, int, FTW*) {
    return lchown(path, unpacked_owner, unpacked_owner) == 0 ? 0 : -1;
}

}  // namespace

std::expected<void, std::string> unpack_initrd(const std::string& initrd, const std::string& folder, uid_t owner) {
    int input = open(initrd.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) return std::unexpected("cannot open " + initrd + ": " + std::strerror(errno));
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        close(input);
        return std::unexpected("pipe failed");
    }

    // gzip -dc < initrd | cpio -idm, run in the root folder; no shell sees the paths.
    char gzip_name[] = "gzip";
    char gzip_flags[] = "-dc";
    char* gzip_argv[] = {gzip_name, gzip_flags, nullptr};
    char cpio_name[] = "cpio";
    char cpio_flags[] = "-idm";
    char cpio_quiet[] = "--quiet";
    char cpio_relative[] = "--no-absolute-filenames";
    char* cpio_argv[] = {cpio_name, cpio_flags, cpio_quiet, cpio_relative, nullptr};

    posix_spawn_file_actions_t gzip_actions;
    posix_spawn_file_actions_init(&gzip_actions);
    posix_spawn_file_actions_adddup2(&gzip_actions, input, 0);
    posix_spawn_file_actions_adddup2(&gzip_actions, pipe_fds[1], 1);
    pid_t gzip = -1;
    int gzip_spawned = posix_spawnp(&gzip, "gzip", &gzip_actions, nullptr, gzip_argv, environ);
    posix_spawn_file_actions_destroy(&gzip_actions);
    close(input);
    // While the parent held this write end, cpio would never see the end of its input.
    close(pipe_fds[1]);

    posix_spawn_file_actions_t cpio_actions;
    posix_spawn_file_actions_init(&cpio_actions);
    posix_spawn_file_actions_adddup2(&cpio_actions, pipe_fds[0], 0);
    posix_spawn_file_actions_addchdir_np(&cpio_actions, folder.c_str());
    pid_t cpio = -1;
    int cpio_spawned = posix_spawnp(&cpio, "cpio", &cpio_actions, nullptr, cpio_argv, environ);
    posix_spawn_file_actions_destroy(&cpio_actions);
    // With no reader left here, gzip cannot block on a full pipe if cpio did not start.
    close(pipe_fds[0]);

    bool gzip_ok = gzip_spawned == 0 && exited_ok(gzip);
    bool cpio_ok = cpio_spawned == 0 && exited_ok(cpio);
    if (gzip_spawned != 0) return std::unexpected(std::string("cannot run gzip: ") + std::strerror(gzip_spawned));
    if (cpio_spawned != 0) return std::unexpected(std::string("cannot run cpio: ") + std::strerror(cpio_spawned));
    if (!gzip_ok || !cpio_ok) return std::unexpected(initrd + " is not a gzip-compressed cpio archive");
    unpacked_owner = owner;
    // FTW_PHYS reports symbolic links without following them, so the walk stays inside the folder.
    // A nonzero result from give_to_owner stops it, with errno from lchown.
    if (nftw(folder.c_str(), give_to_owner, 16, FTW_PHYS) != 0)
        return std::unexpected("the guest's root " + folder + ": " + std::strerror(errno));
    return {};
}

}  // namespace hosted_vm
