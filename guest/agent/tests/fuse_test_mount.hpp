// Test support: a FUSE file system served on a thread of its own, mounted in a fresh temporary
// folder or one given. The loop is stopped and the file system unmounted when it goes away, also when a test
// fails half-way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

struct fuse_session;
struct fuse_lowlevel_ops;
struct stat;

namespace vellumd::testing {

class FuseTestMount {
public:
    FuseTestMount() = default;
    FuseTestMount(const FuseTestMount&) = delete;
    FuseTestMount& operator=(const FuseTestMount&) = delete;
    ~FuseTestMount() { stop(); }

    // Mounts in a fresh temporary folder with `ops` answering for `data` and starts serving;
    // nothing without root or /dev/fuse.
    void start(const char* name, const fuse_lowlevel_ops& ops, void* data);
    // The same at `mount_point`, a folder the caller made and keeps.
    void start_at(const std::string& mount_point, const char* name, const fuse_lowlevel_ops& ops, void* data);
    // Stops serving and unmounts; a second call does nothing.
    void stop();

    bool ok() const { return session_ != nullptr && loop_.joinable(); }
    const std::string& mount_point() const { return mount_; }

private:
    void loop();

    std::string dir_;
    std::string mount_;
    fuse_session* session_ = nullptr;
    int stop_fd_ = -1;
    std::thread loop_;
};

// The attributes of a folder's root (inode 1) and of its `files` files (inodes 2 on, each of
// `file_mode` and `size_of(its index)` bytes); false for any other inode.
bool flat_folder_attributes(std::uint64_t ino, std::size_t files, unsigned file_mode,
                            const std::function<long long(std::size_t)>& size_of, struct stat& st);

}  // namespace vellumd::testing
