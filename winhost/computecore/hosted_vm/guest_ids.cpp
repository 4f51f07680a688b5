/*
 * Claims a range of host ids for one VM and maps a user namespace onto it. take() tries the slot
 * files in turn until it locks one, and that slot's number fixes first_, from which slot() and
 * map() work, so take() has to succeed before them. The claim is held through the descriptor in
 * lock_, which the destructor closes.
 */
#include "winhost/computecore/hosted_vm/guest_ids.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hosted_vm {
namespace {

constexpr const char* kSlotFolder = "/run/kestrelvane-guest-ids";
constexpr uid_t kFirstGuestId = 0x80000000u;
// A slot of 65536 ids each, of which the guest uses kCount.
constexpr unsigned kSlotSize = 65536;
// Comes to 32767, slots 0 to 32766; the last one covers 0xfffe0000 to 0xfffeffff.
constexpr unsigned kSlots = (0xffffffffu - kFirstGuestId) / kSlotSize;

bool write_text(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close() may change errno, which map() reports.
    int saved = errno;
    close(fd);
    errno = saved;
    return written;
}

}  // namespace

GuestIds::~GuestIds() {
    if (lock_ >= 0) close(lock_);
}

std::expected<void, std::string> GuestIds::take() {
    if (mkdir(kSlotFolder, 0700) != 0 && errno != EEXIST)
        return std::unexpected(std::string(kSlotFolder) + ": " + std::strerror(errno));
    const unsigned start = static_cast<unsigned>(getpid()) % kSlots;
    for (unsigned i = 0; i < kSlots; ++i) {
        // Process 40000 starts at slot 7233 and goes on to 7234; after 32766 comes 0.
        const unsigned slot = (start + i) % kSlots;
        const std::string path = std::string(kSlotFolder) + "/" + std::to_string(slot);
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(path + ": " + std::strerror(errno));
        // A slot held elsewhere fails at once instead of waiting; the lock, not the file's
        // existence, marks it taken.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lock_ = fd;
            first_ = kFirstGuestId + slot * kSlotSize;
            return {};
        }
        close(fd);
    }
    return std::unexpected("no free range of guest ids");
}

unsigned GuestIds::slot() const { return (first_ - kFirstGuestId) / kSlotSize; }

std::expected<void, std::string> GuestIds::map(pid_t pid) const {
    const std::string proc = "/proc/" + std::to_string(pid);
    // Slot 2 gives "0 2147614720 65534". The kernel accepts such a map once per namespace, in a
    // single write.
    const std::string line = "0 " + std::to_string(first_) + " " + std::to_string(kCount) + "\n";
    if (!write_text(proc + "/uid_map", line) || !write_text(proc + "/gid_map", line))
        return std::unexpected(std::string("the guest's user ids: ") + std::strerror(errno));
    return {};
}

}  // namespace hosted_vm
