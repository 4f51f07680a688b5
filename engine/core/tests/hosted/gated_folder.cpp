// Serves two file names in a flat FUSE folder, both backed by one image file, through libfuse's
// low-level callbacks. Lookups, attribute requests and opens wrap their reply in a closure for
// answer_or_hold, which runs it at once or queues it while the gate is shut. Reads and writes go
// straight to the shared descriptor. The gate flag and the queue share one mutex, while the
// descriptor and size are set before the mount starts.
#define FUSE_USE_VERSION 35
#include "engine/core/tests/hosted/gated_folder.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace engine::testing {
namespace {

constexpr const char* kNames[] = {"disk.img", "other.img"};
// Inode 1 is FUSE_ROOT_ID, so disk.img becomes 2 and other.img 3.
constexpr fuse_ino_t kFirstFileIno = 2;

GatedFolder& folder_of(fuse_req_t request) { return *static_cast<GatedFolder*>(fuse_req_userdata(request)); }

bool attributes_of(const GatedFolder& folder, fuse_ino_t ino, struct stat& st) {
    return vellumd::testing::flat_folder_attributes(ino, std::size(kNames), 0644,
                                                    [&folder](std::size_t) { return folder.image_size(); }, st);
}

void on_init(void*, fuse_conn_info* connection) {
    // Reads of an open file must not ask for its attributes again (they would wait at the gate).
    connection->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
}

// Nothing is cached by the kernel: every path walk asks again (and waits while the gate is shut).
void on_lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    fuse_ino_t ino = 0;
    for (std::size_t i = 0; i < std::size(kNames); ++i)
        if (parent == FUSE_ROOT_ID && std::strcmp(name, kNames[i]) == 0) ino = kFirstFileIno + i;
    GatedFolder& folder = folder_of(request);
    // The closure carries the inode number and not `name`, which points into a request buffer that
    // need not outlive this callback.
    folder.answer_or_hold([request, ino, &folder] {
        if (ino == 0) {
            fuse_reply_err(request, ENOENT);
            return;
        }
        // Zero initialisation leaves both timeouts at 0, which is what makes the kernel ask again.
        fuse_entry_param entry{};
        entry.ino = ino;
        attributes_of(folder, ino, entry.attr);
        fuse_reply_entry(request, &entry);
    });
}

void on_getattr(fuse_req_t request, fuse_ino_t ino, fuse_file_info*) {
    GatedFolder& folder = folder_of(request);
    folder.answer_or_hold([request, ino, &folder] {
        struct stat st {};
        if (!attributes_of(folder, ino, st)) {
            fuse_reply_err(request, ENOENT);
            return;
        }
        fuse_reply_attr(request, &st, 0);
    });
}

void on_open(fuse_req_t request, fuse_ino_t ino, fuse_file_info* info) {
    if (ino == FUSE_ROOT_ID) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    // `info` is valid only during the callback, so a held reply needs its own copy.
    fuse_file_info copy = *info;
    folder_of(request).answer_or_hold([request, copy]() mutable {
        copy.keep_cache = 0;
        fuse_reply_open(request, &copy);
    });
}

void on_read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
    const GatedFolder& folder = folder_of(request);
    std::vector<char> data(size);
    // The inode is ignored because both names share these bytes; at the end of the image pread
    // gives 0 and the reply is empty.
    const ssize_t got = ::pread(folder.image_fd(), data.data(), size, offset);
    if (got < 0) {
        fuse_reply_err(request, errno);
        return;
    }
    fuse_reply_buf(request, data.data(), static_cast<std::size_t>(got));
}

void on_write(fuse_req_t request, fuse_ino_t, const char* data, size_t size, off_t offset, fuse_file_info*) {
    const ssize_t put = ::pwrite(folder_of(request).image_fd(), data, size, offset);
    if (put < 0) {
        fuse_reply_err(request, errno);
        return;
    }
    fuse_reply_write(request, static_cast<std::size_t>(put));
}

}  // namespace

GatedFolder::GatedFolder(const std::filesystem::path& mount_point, const std::filesystem::path& image)
    : mount_point_(mount_point) {
    std::filesystem::create_directories(mount_point_);
    image_fd_ = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    // Without a usable image nothing is mounted; a descriptor already open is closed by the
    // destructor.
    if (image_fd_ < 0 || ::fstat(image_fd_, &st) != 0) return;
    image_size_ = st.st_size;
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = on_init;
        o.lookup = on_lookup;
        o.getattr = on_getattr;
        o.open = on_open;
        o.read = on_read;
        o.write = on_write;
        return o;
    }();
    mount_.start_at(mount_point_.string(), "gated-folder", ops, this);
}

GatedFolder::~GatedFolder() {
    // Held requests get their replies while the loop still runs, and the descriptor closes last
    // because reads use it until the mount stops.
    open();
    mount_.stop();
    if (image_fd_ >= 0) ::close(image_fd_);
}

void GatedFolder::shut() {
    std::lock_guard guard(lock_);
    shut_ = true;
}

void GatedFolder::open() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard guard(lock_);
        shut_ = false;
        // The queue is taken under the lock but answered outside it, so requests arriving
        // meanwhile don't wait for the replies.
        held.swap(held_);
    }
    for (auto& answer : held) answer();
}

std::size_t GatedFolder::waiting() const {
    std::lock_guard guard(lock_);
    return held_.size();
}

void GatedFolder::answer_or_hold(std::function<void()> answer) {
    {
        std::lock_guard guard(lock_);
        // Test and push happen under one lock, so no request can join the queue just after open()
        // has emptied it.
        if (shut_) {
            held_.push_back(std::move(answer));
            return;
        }
    }
    answer();
}

}  // namespace engine::testing
