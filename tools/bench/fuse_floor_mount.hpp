// A FUSE file system that keeps nothing and answers each request at once, mounted with a drive
// letter's options and served by libfuse's multi-threaded loop set as the letter sets it (or by one
// thread): what any file system served through FUSE costs here for small files, guest or none.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace bench::fuse_floor {

inline constexpr unsigned kLargestRead = 1 << 20;

inline std::atomic<fuse_ino_t> next_inode{2};

inline void fill_status(struct stat& st, fuse_ino_t inode) {
    std::memset(&st, 0, sizeof st);
    st.st_ino = inode;
    st.st_mode = inode == FUSE_ROOT_ID ? (S_IFDIR | 0777) : (S_IFREG | 0644);
    st.st_nlink = 1;
}

inline void on_getattr(fuse_req_t req, fuse_ino_t inode, fuse_file_info*) {
    struct stat st;
    fill_status(st, inode);
    fuse_reply_attr(req, &st, 1.0);
}

// Every name is new: each file is made once.
inline void on_lookup(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOENT); }

inline void on_create(fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info* file) {
    fuse_entry_param entry{};
    entry.ino = next_inode.fetch_add(1);
    fill_status(entry.attr, entry.ino);
    entry.attr_timeout = entry.entry_timeout = 1.0;
    fuse_reply_create(req, &entry, file);
}

inline void on_write(fuse_req_t req, fuse_ino_t, const char*, size_t size, off_t, fuse_file_info*) {
    fuse_reply_write(req, size);
}

inline void on_release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

inline void on_init(void*, fuse_conn_info* connection) { connection->max_read = kLargestRead; }

struct FloorMount {
    fuse_session* session = nullptr;
    std::thread loop;
    bool mounted = false;

    FloorMount(const std::string& dir, bool many_threads) {
        static const fuse_lowlevel_ops operations = [] {
            fuse_lowlevel_ops ops{};
            ops.init = on_init;
            ops.getattr = on_getattr;
            ops.lookup = on_lookup;
            ops.create = on_create;
            ops.write = on_write;
            ops.release = on_release;
            return ops;
        }();
        const char* argv[] = {"fuse-floor", "-o",
                              "allow_other,default_permissions,fsname=fuse-floor,max_read=1048576"};
        fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
        session = fuse_session_new(&args, &operations, sizeof operations, nullptr);
        if (session == nullptr || fuse_session_mount(session, dir.c_str()) != 0) return;
        mounted = true;
        loop = std::thread([this, many_threads] {
            if (!many_threads) {
                fuse_session_loop(session);
                return;
            }
            fuse_loop_config* config = fuse_loop_cfg_create();
            fuse_loop_cfg_set_clone_fd(config, 0);
            fuse_loop_cfg_set_idle_threads(config, 16);
            fuse_session_loop_mt(session, config);
            fuse_loop_cfg_destroy(config);
        });
    }
    ~FloorMount() {
        if (mounted) {
            fuse_session_exit(session);
            fuse_session_unmount(session);
            loop.join();
        }
        if (session != nullptr) fuse_session_destroy(session);
    }
};

}  // namespace bench::fuse_floor
