// Answers the kernel's lookup, getattr and open requests for a root folder holding one read-only
// file, and hands reads to the subclass through on_read. start() mounts with this object as the
// user data, from which the static callbacks find their way back to it through fs_of.
#define FUSE_USE_VERSION 35
#include "one_file_fs.hpp"

#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vellumd::testing {

namespace {

constexpr fuse_ino_t kFileIno = 2;

OneFileFs& fs_of(fuse_req_t request) { return *static_cast<OneFileFs*>(fuse_req_userdata(request)); }

bool attributes_of(const OneFileFs& fs, fuse_ino_t ino, struct stat& st) {
    return flat_folder_attributes(ino, 1, 0444, [&fs](std::size_t) { return fs.file_size(); }, st);
}

void fs_lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    fuse_entry_param entry{};
    if (parent != FUSE_ROOT_ID || std::strcmp(name, OneFileFs::kFileName) != 0) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    entry.ino = kFileIno;
    attributes_of(fs_of(request), kFileIno, entry.attr);
    fuse_reply_entry(request, &entry);
}

void fs_getattr(fuse_req_t request, fuse_ino_t ino, fuse_file_info*) {
    struct stat st {};
    if (!attributes_of(fs_of(request), ino, st)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_reply_attr(request, &st, 0);
}

void fs_open(fuse_req_t request, fuse_ino_t ino, fuse_file_info* info) {
    if (ino != kFileIno) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    // Every pread reaches the file system instead of the page cache.
    info->direct_io = 1;
    fuse_reply_open(request, info);
}

void fs_read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
    OneFileFs& fs = fs_of(request);
    long long left = std::max(0LL, fs.file_size() - static_cast<long long>(offset));
    // With a 10-byte file, 4 bytes asked at offset 8 become 2, and at offset 12 become 0. on_read
    // is called for a size of 0 too and still has to reply.
    fs.on_read(request, std::min<std::size_t>(size, static_cast<std::size_t>(left)), offset);
}

}  // namespace

OneFileFs::OneFileFs(long long file_size) : file_size_(file_size) {}

void OneFileFs::start(const char* name) {
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.lookup = fs_lookup;
        o.getattr = fs_getattr;
        o.open = fs_open;
        o.read = fs_read;
        return o;
    }();
    // The conversion to void* happens here, where this is a OneFileFs*, so the cast back in fs_of
    // is exact for every subclass.
    mount_.start(name, ops, this);
}

void OneFileFs::stop() { mount_.stop(); }

// Too late for a subclass that has not stopped yet: its on_read is already gone while the loop
// could still call it.
OneFileFs::~OneFileFs() { stop(); }

}  // namespace vellumd::testing
