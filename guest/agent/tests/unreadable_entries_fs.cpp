// Serves a flat folder of generated files whose names, sizes and failures all follow from the file
// number. Lookups and listings are answered at once, while a file's getattr goes through
// answer_later, which queues it in due_ when a delay is set. A separate thread replies as each
// entry falls due, so the FUSE loop stays free to take more requests. lock_ guards the queue, the
// peak count and the stopping flag.
#define FUSE_USE_VERSION 35
#include "unreadable_entries_fs.hpp"

#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace vellumd::testing {

namespace {

using Fs = UnreadableEntriesFs;

// File n is inode n + 2; the root is inode 1.
fuse_ino_t ino_of(std::size_t file) { return file + 2; }

std::optional<std::size_t> file_named(const char* name) {
    unsigned number = 0;
    int used = 0;
    // The %n is not counted in the result, so sscanf returns 1 even when ".jpg" does not match.
    // used is then still 0 and name[0] is 'p', which refuses the name.
    if (std::sscanf(name, "photo-%u.jpg%n", &number, &used) != 1 || name[used] != 0 || number >= Fs::kEntries)
        return std::nullopt;
    // Refuses other spellings of a number: "photo-007.jpg" parses as 7, but file 7 is
    // "photo-7.jpg".
    if (Fs::name_of(number) != name) return std::nullopt;
    return number;
}

bool attributes_of(fuse_ino_t ino, struct stat& st) {
    return flat_folder_attributes(ino, Fs::kEntries, 0444, [](std::size_t file) { return Fs::size_of(file); }, st);
}

void fs_lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    std::optional<std::size_t> file = parent == FUSE_ROOT_ID ? file_named(name) : std::nullopt;
    if (!file) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    if (Fs::unreadable(*file)) {
        fuse_reply_err(request, EIO);
        return;
    }
    // The zeroed timeouts let the kernel keep neither name nor attributes, so later status reads
    // come to fs_getattr.
    fuse_entry_param entry{};
    entry.ino = ino_of(*file);
    attributes_of(entry.ino, entry.attr);
    fuse_reply_entry(request, &entry);
}

void answer_getattr(fuse_req_t request, fuse_ino_t ino) {
    struct stat st {};
    if (!attributes_of(ino, st)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_reply_attr(request, &st, 0);
}

// A file's status comes after the delay; lookups are answered at once (the kernel sends one
// folder's lookups one at a time).
void fs_getattr(fuse_req_t request, fuse_ino_t ino, fuse_file_info*) {
    if (ino == FUSE_ROOT_ID) {
        answer_getattr(request, ino);
        return;
    }
    static_cast<Fs*>(fuse_req_userdata(request))->answer_later(request, ino);
}

// Entries in the folder's own order; the offset of each is its place plus one.
void fs_readdir(fuse_req_t request, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(request, ENOTDIR);
        return;
    }
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (auto position = static_cast<std::size_t>(offset); position < Fs::kEntries; ++position) {
        const std::size_t file = Fs::file_at(position);
        struct stat st {};
        st.st_ino = ino_of(file);
        st.st_mode = S_IFREG;
        const std::string name = Fs::name_of(file);
        const std::size_t need = fuse_add_direntry(request, buffer.data() + used, size - used, name.c_str(), &st,
                                                   static_cast<off_t>(position + 1));
        // An entry that does not fit is not written, only measured. The kernel asks again from the
        // last offset it got, and an empty reply ends the listing.
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

}  // namespace

std::string UnreadableEntriesFs::name_of(std::size_t file) { return "photo-" + std::to_string(file) + ".jpg"; }

UnreadableEntriesFs::UnreadableEntriesFs(std::chrono::microseconds lookup_delay) : delay_(lookup_delay) {
    // Started before the mount, so the thread is there when the first status read arrives.
    if (delay_.count() > 0) answering_ = std::thread([this] { answer_when_due(); });
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.lookup = fs_lookup;
        o.getattr = fs_getattr;
        o.readdir = fs_readdir;
        return o;
    }();
    mount_.start("unreadable-entries", ops, this);
}

// The lookups still waiting are answered before the file system goes.
UnreadableEntriesFs::~UnreadableEntriesFs() {
    {
        std::lock_guard guard(lock_);
        // From here answer_when_due empties the queue without waiting for the due times, and
        // answer_later replies directly. The join comes before the unmount because replies need
        // the session.
        stopping_ = true;
    }
    changed_.notify_all();
    if (answering_.joinable()) answering_.join();
    mount_.stop();
}

std::size_t UnreadableEntriesFs::take_most_in_flight() {
    std::lock_guard guard(lock_);
    // Requests still waiting count towards the next period: with a peak of 8 and 3 waiting, this
    // returns 8 and restarts at 3.
    return std::exchange(most_in_flight_, due_.size());
}

void UnreadableEntriesFs::answer_later(void* request, std::uint64_t ino) {
    if (delay_.count() == 0) {
        answer_getattr(static_cast<fuse_req_t>(request), ino);
        return;
    }
    {
        std::lock_guard guard(lock_);
        if (!stopping_) {
            // The time is taken under the lock and the delay is the same for all, so due_ stays
            // sorted and its front is the earliest.
            due_.push_back({std::chrono::steady_clock::now() + delay_, request, ino});
            most_in_flight_ = std::max(most_in_flight_, due_.size());
            changed_.notify_all();
            return;
        }
    }
    answer_getattr(static_cast<fuse_req_t>(request), ino);
}

void UnreadableEntriesFs::answer_when_due() {
    std::unique_lock guard(lock_);
    for (;;) {
        if (due_.empty()) {
            if (stopping_) return;
            changed_.wait(guard);
            continue;
        }
        const Due next = due_.front();
        if (!stopping_ && std::chrono::steady_clock::now() < next.at) {
            // Woken early by a new entry or by stopping, the loop checks everything again. The
            // front is still the same, as only this thread removes entries.
            changed_.wait_until(guard, next.at);
            continue;
        }
        due_.pop_front();
        // The reply goes out without the lock, so answer_later can queue more meanwhile.
        guard.unlock();
        answer_getattr(static_cast<fuse_req_t>(next.request), next.ino);
        guard.lock();
    }
}

}  // namespace vellumd::testing
