// qv-hostshare <port> <share name> <target> [ro]: mounts one host share over 9P on a vsock
// connection to the host. In a hosted VM on this machine the share is a folder the host exposes,
// reached through a bind mount after the same connection steps.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guest/common/host_vsock.hpp"

namespace hostshare {

namespace {

constexpr int kUsage = 64;
constexpr int kAttempts = 50;
constexpr std::size_t kTargetSize = 512;

bool parse_port(const char* text, unsigned long& port) {
    if (*text == 0) return false;
    unsigned long long value = 0;
    for (const char* p = text; *p != 0; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > 4294967295ULL) return false;
    }
    if (value == 0) return false;
    port = static_cast<unsigned long>(value);
    return true;
}

// The name goes into the mount option text, so it may hold nothing that could end or extend it.
bool valid_share_name(const char* name) {
    std::size_t n = std::strlen(name);
    if (n == 0) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

int make_target(const char* target) {
    char path[kTargetSize];
    if (std::strlen(target) >= sizeof path) {
        std::fprintf(stderr, "hostshare: mkdir %s failed: %s\n", target, std::strerror(ENAMETOOLONG));
        return 1;
    }
    std::snprintf(path, sizeof path, "%s", target);
    for (char* p = path + 1; *p != 0; ++p) {
        if (*p != '/') continue;
        *p = 0;
        if (::mkdir(path, 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "hostshare: mkdir %s failed: %s\n", target, std::strerror(errno));
            return 1;
        }
        *p = '/';
    }
    if (::mkdir(path, 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "hostshare: mkdir %s failed: %s\n", target, std::strerror(errno));
        return 1;
    }
    return 0;
}

// One connection attempt: -1 with errno when it failed, -2 when no socket could be made.
// -2 when no socket could be made, -1 when the connect failed (errno set).
int connect_once(unsigned long port, const char* hosted_dir) {
    bool socket_failed = false;
    int fd = guest::connect_host_vsock(port, hosted_dir, socket_failed);
    return socket_failed ? -2 : fd;
}

// Hosted: the host exposes the share as <vm>/plan9/<name> beside <vm>/vsock.
std::string hosted_share_folder(const char* vsock_dir, const char* share) {
    const char* plan9 = std::getenv("KESTRELVANE_PLAN9_DIR");
    if (plan9 != nullptr && *plan9 != 0) return std::string(plan9) + "/" + share;
    return std::string(vsock_dir) + "/../plan9/" + share;
}

// The share's owner makes its links, so none is followed: a job writing into the share stays in it.
constexpr unsigned long kShareFlags = MS_NOSUID | MS_NODEV | MS_NOSYMFOLLOW;

// The mount flags a folder's mount has now.
unsigned long flags_of(const char* folder) {
    struct statvfs info {};
    if (::statvfs(folder, &info) != 0) return 0;
    unsigned long flags = 0;
    if ((info.f_flag & ST_RDONLY) != 0) flags |= MS_RDONLY;
    if ((info.f_flag & ST_NOSUID) != 0) flags |= MS_NOSUID;
    if ((info.f_flag & ST_NODEV) != 0) flags |= MS_NODEV;
    if ((info.f_flag & ST_NOEXEC) != 0) flags |= MS_NOEXEC;
    return flags;
}

int mount_share(int fd, const char* share, const char* target, bool read_only, const char* hosted_dir) {
    unsigned long flags = kShareFlags | (read_only ? MS_RDONLY : 0);
    if (hosted_dir != nullptr) {
        std::string source = hosted_share_folder(hosted_dir, share);
        // With what is mounted inside the share: a file the host shares read-only is a mount of its own.
        if (::mount(source.c_str(), target, nullptr, MS_BIND | MS_REC, nullptr) != 0) return -1;
        // Keeping what the host's mount has already (noexec, say): a hosted VM's remount may
        // only add flags.
        if (::mount(nullptr, target, nullptr, MS_REMOUNT | MS_BIND | flags | flags_of(target), nullptr) != 0) {
            int saved = errno;
            ::umount2(target, MNT_DETACH);
            errno = saved;
            return -1;
        }
        return 0;
    }
    char data[512];
    std::snprintf(data, sizeof data,
                  "trans=fd,rfdno=%d,wfdno=%d,version=9p2000.L,msize=262144,cache=none,access=any,aname=%s", fd, fd,
                  share);
    return ::mount(share, target, "9p", flags, data);
}

int mount_virtio_share(const char* share, const char* target, bool read_only) {
    unsigned long flags = kShareFlags | (read_only ? MS_RDONLY : 0);
    return ::mount(share, target, "9p", flags, "trans=virtio,version=9p2000.L,msize=262144,cache=none,access=any");
}

}  // namespace

int run(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: qv-hostshare <port> <share name> <target> [ro]\n");
        return kUsage;
    }
    unsigned long port = 0;
    if (!parse_port(argv[1], port)) {
        std::fprintf(stderr, "hostshare: bad port %s\n", argv[1]);
        return kUsage;
    }
    const char* share = argv[2];
    const char* target = argv[3];
    if (!valid_share_name(share)) {
        std::fprintf(stderr, "hostshare: bad share name %s\n", share);
        return kUsage;
    }
    bool read_only = argc >= 5 && std::strcmp(argv[4], "ro") == 0;
    if (make_target(target) != 0) return 1;

    const char* hosted_dir = std::getenv("KESTRELVANE_VSOCK_DIR");
    if (hosted_dir != nullptr && *hosted_dir == 0) hosted_dir = nullptr;
    if (hosted_dir == nullptr && guest::host_relay() != nullptr) {
        // A VM without vsock has the share as a virtio device of its own, tagged with its name.
        if (mount_virtio_share(share, target, read_only) != 0) {
            std::fprintf(stderr, "hostshare: mount failed: %s\n", std::strerror(errno));
            return 1;
        }
        std::printf("hostshare: %s mounted at %s\n", share, target);
        return 0;
    }
    int fd = -1;
    int last_error = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        fd = connect_once(port, hosted_dir);
        if (fd == -2) {
            std::fprintf(stderr, "hostshare: socket failed: %s\n", std::strerror(errno));
            return 1;
        }
        if (fd >= 0) break;
        last_error = errno;
        ::usleep(100000);
    }
    if (fd < 0) {
        std::fprintf(stderr, "hostshare: connect to vsock port %lu failed: %s\n", port, std::strerror(last_error));
        return 1;
    }
    if (mount_share(fd, share, target, read_only, hosted_dir) != 0) {
        std::fprintf(stderr, "hostshare: mount failed: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("hostshare: %s mounted at %s\n", share, target);
    return 0;
}

}  // namespace hostshare

int main(int argc, char** argv) { return hostshare::run(argc, argv); }
