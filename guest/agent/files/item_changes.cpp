#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/reply_reason.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/files/entry_statuses.hpp"
#include "guest/agent/files/handlers.hpp"
#include "guest/agent/files/listings.hpp"
#include "guest/agent/files/served_paths.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace file_write = qvproto::file_write;
namespace reply_head = qvproto::reply_head;

namespace {

// Under the read-only policy only the host share may change.
int refuse_outside_share(const ServedPath& served, const char* what) {
    return served.in_host_share != 0 ? 0 : refuse_read_only(what);
}

// Byte numbers that are not plain non-negative decimals are refused rather than read as 0.
int parse_byte_key(const RequestContext& request, const char* key, long long fallback, long long& out) {
    const char* text = form_value(request, key);
    if (text == nullptr || *text == 0) {
        out = fallback;
        return 0;
    }
    if (!parse_byte_number(text, out)) {
        set_reply_text("%s must be a non-negative decimal number", key);
        return EINVAL;
    }
    return 0;
}

bool parse_time_spec(const char* text, timespec& out) {
    if (text == nullptr || *text == 0) return false;
    const char* p = text;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    // Times beyond what 64 bits hold saturate; the file system clamps them to its own range.
    long long seconds = 0;
    p = parse_capped_digits(p, LLONG_MAX, seconds);
    long nanos = 0;
    if (*p == '.') {
        ++p;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (digits < 9) {
                nanos = nanos * 10 + (*p - '0');
                ++digits;
            }
        }
        for (; digits < 9; ++digits) nanos *= 10;
    }
    out.tv_sec = negative ? -seconds : seconds;
    out.tv_nsec = nanos;
    return true;
}

// A writer that names the file it opened (`id`, as its status gave it) reaches that file or none:
// the name may hold another file by now, made behind the writer's back.
const char* wanted_identity(const RequestContext& request) {
    const char* wanted = form_text(request, "id");
    return wanted != nullptr && *wanted != 0 ? wanted : nullptr;
}

int check_identity(const char* wanted, int fd, const char* path) {
    if (wanted == nullptr) return 0;
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return error_or_eio();
    char identity[64];
    item_identity(sx, identity);
    if (std::strcmp(identity, wanted) == 0) return 0;
    set_reply_text("%s is not the file that was opened", path);
    return ESTALE;
}

// The named file gone from its name is as stale as another file under it.
int stale_when_gone(const char* wanted, int rc, const char* path) {
    if (wanted == nullptr || rc != ENOENT) return rc;
    set_reply_text("%s is not the file that was opened", path);
    return ESTALE;
}

bool exclusive_create(const RequestContext& request) {
    return parse_int_clamped(form_value(request, "exclusive"), 0, 0, 1) == 1;
}

// A file system that cannot refuse to replace within the rename (EINVAL for the flag) is asked
// first; only there can an item made between the two steps still be replaced.
int rename_no_replace(int from_dir, const char* from_name, int to_dir, const char* to_name) {
    if (::renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return error_or_eio();
    struct stat there {};
    if (::fstatat(to_dir, to_name, &there, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(from_dir, from_name, to_dir, to_name) == 0 ? 0 : error_or_eio();
}

// What a flush through a drive letter promises: the file (or, for a volume flush, the whole
// file system) is on its disk before the answer. The guest's page cache would otherwise keep
// it until the next writeback, and a crash of the host side loses it. Writes nothing of its
// own, so the read-only policy does not refuse it.
int sync_item(RequestContext& request, const char* path, GuestReply& reply) {
    bool volume = parse_int_clamped(form_value(request, "volume"), 0, 0, 1) == 1;
    bool data_only = parse_int_clamped(form_value(request, "data_only"), 0, 0, 1) == 1;
    int raw_fd = -1;
    int rc = open_for_create(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0, nullptr, false, raw_fd);
    if (rc != 0) return rc;
    FdOwner fd(raw_fd);
    int result = volume ? ::syncfs(fd.fd) : data_only ? ::fdatasync(fd.fd) : ::fsync(fd.fd);
    if (result != 0) {
        rc = error_or_eio();
        set_reply_text("%s %s failed: %s", volume ? "syncfs" : data_only ? "fdatasync" : "fsync", path,
                       std::strerror(rc));
        return rc;
    }
    set_reply_text("synced %s", path);
    return reply_path_message(reply, volume ? "volume synced" : "item synced", path);
}

}  // namespace

int op_create_directory(RequestContext& request, GuestReply& reply) {
    const char* path = form_text(request, "path");
    if (path == nullptr) {
        set_reply_text("create_directory requires path");
        return EINVAL;
    }
    ServedPath served;
    int rc = resolve_absolute(path, served);
    if (rc != 0) return rc;
    if (refuse_outside_share(served, "create_directory") != 0) {
        set_reply_text("mkdir %s failed: %s", path, std::strerror(EROFS));
        return EROFS;
    }
    bool recursive = parse_int_clamped(form_value(request, "recursive"), 1, 0, 1) == 1;
    // exclusive=1: an item already at the path fails the request (17), so a caller that found the
    // name free knows the folder is its own.
    bool exclusive = exclusive_create(request);
    if (recursive && !exclusive) {
        rc = make_parents_beneath(served, false);
    } else {
        if (recursive) rc = make_parents_beneath(served, true);
        int parent = -1;
        char name[kPathSize];
        if (rc == 0) rc = open_beneath(served, parent, name);
        FdOwner parent_fd(parent);
        if (rc == EINVAL && std::strcmp(served.relative, ".") == 0) {
            rc = exclusive ? EEXIST : 0;
        } else if (rc == 0 && ::mkdirat(parent_fd.fd, name, 0755) != 0 && (exclusive || errno != EEXIST)) {
            rc = error_or_eio();
        }
    }
    if (rc != 0) {
        if (rc == EEXIST) set_reply_reason(qvproto::reason::kItemExists);
        set_reply_text("mkdir %s failed: %s", path, std::strerror(rc));
        return rc;
    }
    set_reply_text("created directory %s", path);
    return reply_path_message(reply, "directory created", path);
}

int op_write_file(RequestContext& request, GuestReply& reply) {
    const auto* body = reinterpret_cast<const char*>(request.body);
    std::size_t length = request.body_length;
    std::size_t separator = length;
    for (std::size_t i = 0; i + 1 < length; ++i) {
        if (body[i] == '\n' && body[i + 1] == '\n') {
            separator = i;
            break;
        }
    }
    if (separator == length) {
        set_reply_text("write_file requires metadata and payload separator");
        return EINVAL;
    }
    std::unique_ptr<char, FreeDeleter> header(static_cast<char*>(std::malloc(separator + 1)));
    if (!header) {
        set_reply_text("write_file requires metadata and payload separator");
        return ENOMEM;
    }
    std::memcpy(header.get(), body, separator);
    header.get()[separator] = 0;
    // The header pairs replace the form, so they are wiped with it after the request.
    parse_request_form(header.get(), request.form);
    explicit_bzero(header.get(), separator);
    const char* path = form_text(request, "path");
    if (request.form.count == 0 || path == nullptr) {
        set_reply_text("write_file requires path");
        return EINVAL;
    }
    long long offset = 0;
    int rc = parse_byte_key(request, "offset", 0, offset);
    if (rc != 0) return rc;
    bool truncate = parse_int_clamped(form_value(request, "truncate"), 0, 0, 1) == 1;
    // parents=0: a missing folder fails the write (ENOENT) instead of being made, so a caller that
    // must not make folders creates a file in one request, without asking for its folder first.
    bool make_parents = parse_int_clamped(form_value(request, "parents"), 1, 0, 1) == 1;
    // append=1: the bytes go to the end the file has now, whatever end the writer knew.
    bool append = parse_int_clamped(form_value(request, "append"), 0, 0, 1) == 1;
    const char* identity = wanted_identity(request);
    int flags = O_WRONLY;
    // A writer of a file it opened never makes one.
    if (identity == nullptr) flags |= O_CREAT;
    if (append) flags |= O_APPEND;
    if (truncate && offset == 0) flags |= O_TRUNC;
    // exclusive=1: the write makes the file or fails (17) when something has that name already.
    if (exclusive_create(request)) flags |= O_EXCL;
    int raw_fd = -1;
    rc = open_for_create(path, flags, 0644, "write_file", make_parents && identity == nullptr, raw_fd);
    if (rc == EEXIST) set_reply_reason(qvproto::reason::kItemExists);
    if (rc != 0) return stale_when_gone(identity, rc, path);
    FdOwner fd(raw_fd);
    rc = check_identity(identity, fd.fd, path);
    if (rc != 0) return rc;
    const char* payload = body + separator + 2;
    std::size_t payload_length = length - separator - 2;
    std::size_t done = 0;
    bool sequential = append;
    while (done < payload_length) {
        ssize_t n = sequential ? ::write(fd.fd, payload + done, payload_length - done)
                               : ::pwrite(fd.fd, payload + done, payload_length - done,
                                          static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ESPIPE && !sequential && done == 0 && offset == 0) {
            sequential = true;
            continue;
        }
        if (n <= 0) {
            rc = n < 0 ? (errno == ESPIPE ? ESPIPE : error_or_eio()) : EIO;
            set_reply_text("pwrite %s failed: %s", path, std::strerror(rc));
            return rc;
        }
        done += static_cast<std::size_t>(n);
    }
    // Where the bytes ended and the file's size now: an appender learns where its bytes went.
    long long end = offset + static_cast<long long>(payload_length);
    if (append) {
        off_t at = ::lseek(fd.fd, 0, SEEK_CUR);
        end = at >= 0 ? static_cast<long long>(at) : -1;
    }
    struct statx sx {};
    char written_identity[64] = "";
    long long size = -1;
    if (::statx(fd.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0 && S_ISREG(sx.stx_mode)) {
        size = static_cast<long long>(sx.stx_size);
        item_identity(sx, written_identity);
    }
    ::close(fd.release());
    set_reply_text("wrote %zu bytes to %s at offset %lld", payload_length, path, end - static_cast<long long>(payload_length));
    // describe=1: the reply tells the writer where its bytes ended and which file, of what size,
    // it wrote; otherwise it is the usual one.
    if (parse_int_clamped(form_value(request, "describe"), 0, 0, 1) != 1)
        return reply_path_message(reply, "file written", path);
    ReplyBuffer buffer;
    bool first = true;
    bool ok = append_pair(buffer, first, reply_head::message, "file written") &&
              append_pair(buffer, first, reply_head::path, path);
    if (ok && end >= 0) ok = append_int_pair(buffer, first, file_write::end, end);
    if (ok && size >= 0) ok = append_int_pair(buffer, first, file_write::size, size);
    if (ok && written_identity[0] != 0) ok = append_pair(buffer, first, file_write::id, written_identity);
    return take_reply_body(reply, buffer, ok);
}

int op_move_item(RequestContext& request, GuestReply& reply) {
    const char* source = form_text(request, "source");
    const char* destination = form_text(request, "destination");
    if (source == nullptr || destination == nullptr) {
        set_reply_text("move_item requires source and destination");
        return EINVAL;
    }
    ServedPath from, to;
    int rc = resolve_absolute(source, from);
    if (rc == 0) rc = resolve_absolute(destination, to);
    if (rc != 0) return rc;
    struct stat a {}, b {};
    if (::fstat(from.root_fd, &a) != 0 || ::fstat(to.root_fd, &b) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino) {
        set_reply_text("%s and %s are on different volumes", source, destination);
        return EXDEV;
    }
    rc = refuse_outside_share(to, "move_item");
    if (rc == 0) rc = refuse_outside_share(from, "move_item");
    if (rc != 0) return rc;
    rc = make_parents_beneath(to, true);
    if (rc != 0) {
        set_reply_text("prepare parent for %s failed: %s", destination, std::strerror(rc));
        return rc;
    }
    int from_parent = -1, to_parent = -1;
    char from_name[kPathSize], to_name[kPathSize];
    rc = open_beneath(from, from_parent, from_name);
    FdOwner from_fd(from_parent);
    if (rc != 0) return rc;
    rc = open_beneath(to, to_parent, to_name);
    FdOwner to_fd(to_parent);
    if (rc != 0) return rc;
    // exclusive=1: an item at the destination fails the move (17) instead of being replaced.
    rc = exclusive_create(request) ? rename_no_replace(from_fd.fd, from_name, to_fd.fd, to_name)
                                   : (::renameat(from_fd.fd, from_name, to_fd.fd, to_name) == 0 ? 0 : error_or_eio());
    if (rc != 0) {
        if (rc == EEXIST) set_reply_reason(qvproto::reason::kItemExists);
        set_reply_text("rename %s -> %s failed: %s", source, destination, std::strerror(rc));
        return rc;
    }
    set_reply_text("moved %s to %s", source, destination);
    return reply_path_message(reply, "item moved", destination);
}

int op_delete_item(RequestContext& request, GuestReply& reply) {
    const char* path = form_text(request, "path");
    if (path == nullptr) {
        set_reply_text("delete_item requires path");
        return EINVAL;
    }
    ServedPath served;
    int rc = resolve_absolute(path, served);
    if (rc != 0) return rc;
    if (refuse_outside_share(served, "delete_item") != 0) {
        set_reply_text("delete %s failed: %s", path, std::strerror(EROFS));
        return EROFS;
    }
    int parent = -1;
    char name[kPathSize];
    rc = open_beneath(served, parent, name);
    FdOwner parent_fd(parent);
    if (rc == 0) {
        bool recursive = parse_int_clamped(form_value(request, "recursive"), 0, 0, 1) == 1;
        if (recursive) {
            rc = remove_tree_at(parent_fd.fd, name);
        } else if (::unlinkat(parent_fd.fd, name, 0) != 0) {
            rc = error_or_eio();
            if (rc == EISDIR) rc = ::unlinkat(parent_fd.fd, name, AT_REMOVEDIR) == 0 ? 0 : error_or_eio();
        }
    }
    if (rc != 0) {
        set_reply_text("delete %s failed: %s", path, std::strerror(rc));
        return rc;
    }
    set_reply_text("deleted %s", path);
    return reply_path_message(reply, "item deleted", path);
}

int op_truncate_file(RequestContext& request, GuestReply& reply) {
    const char* path = form_text(request, "path");
    const char* size_text = form_text(request, "size");
    if (path == nullptr || size_text == nullptr) {
        set_reply_text("truncate_file requires path and size");
        return EINVAL;
    }
    long long size = 0;
    int rc = parse_byte_key(request, "size", 0, size);
    if (rc != 0) return rc;
    int raw_fd = -1;
    const char* identity = wanted_identity(request);
    rc = open_for_create(path, O_WRONLY, 0, "truncate_file", false, raw_fd);
    if (rc != 0) return stale_when_gone(identity, rc, path);
    FdOwner fd(raw_fd);
    rc = check_identity(identity, fd.fd, path);
    if (rc != 0) return rc;
    if (::ftruncate(fd.fd, static_cast<off_t>(size)) != 0) {
        rc = error_or_eio();
        set_reply_text("truncate %s failed: %s", path, std::strerror(rc));
        return rc;
    }
    ::close(fd.release());
    return reply_path_message(reply, "file truncated", path);
}

int op_set_item_meta(RequestContext& request, GuestReply& reply) {
    const char* path = form_text(request, "path");
    if (path == nullptr) {
        set_reply_text("set_item_meta requires path");
        return EINVAL;
    }
    // A flush travels as `sync=1` and changes nothing else.
    if (parse_int_clamped(form_value(request, "sync"), 0, 0, 1) == 1) return sync_item(request, path, reply);
    ServedPath served;
    int rc = resolve_absolute(path, served);
    if (rc != 0) return rc;
    rc = refuse_outside_share(served, "set_item_meta");
    if (rc != 0) return rc;
    bool is_root = std::strcmp(served.relative, ".") == 0;
    int parent = -1;
    char name[kPathSize] = "";
    if (!is_root) {
        rc = open_beneath(served, parent, name);
        if (rc != 0) return rc;
    }
    FdOwner parent_fd(parent);

    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    bool any_time = parse_time_spec(form_value(request, "atime"), times[0]);
    any_time = parse_time_spec(form_value(request, "mtime"), times[1]) || any_time;
    if (any_time) {
        FdOwner root(is_root ? openat2_beneath(served.root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0) : -1);
        int result = is_root ? (root.fd >= 0 ? ::futimens(root.fd, times) : -1)
                             : ::utimensat(parent_fd.fd, name, times, AT_SYMLINK_NOFOLLOW);
        if (result != 0) {
            rc = error_or_eio();
            set_reply_text("set_item_meta %s failed: %s", path, std::strerror(rc));
            return rc;
        }
    }
    if (!is_root) {
        struct stat st {};
        bool have_status = ::fstatat(parent_fd.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        const char* mode_text = form_text(request, "mode");
        if (have_status && mode_text != nullptr && mode_text[0] >= '0' && mode_text[0] <= '7' && !S_ISLNK(st.st_mode)) {
            auto mode = static_cast<mode_t>(std::strtoul(mode_text, nullptr, 8) & 0777);
            (void)::fchmodat(parent_fd.fd, name, mode, 0);
        }
        const char* dos_attrs = form_text(request, "dos_attrs");
        const char* btime = form_text(request, "btime");
        if (have_status && (dos_attrs != nullptr || btime != nullptr) && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
            FdOwner item(openat2_beneath(parent_fd.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
            if (item.fd >= 0) {
                char stored[32];
                long long stored_btime = 0;
                bool has_stored_btime = false;
                char text[128];
                ssize_t n = ::fgetxattr(item.fd, kDosXattr, text, 127);
                text[n > 0 ? n : 0] = 0;
                parse_dos_xattr(text, stored, stored_btime, has_stored_btime);
                char birth[40] = "";
                if (btime != nullptr) {
                    std::snprintf(birth, sizeof birth, "%.31s", btime);
                } else if (has_stored_btime) {
                    std::snprintf(birth, sizeof birth, "%lld", stored_btime);
                }
                char value[256];
                int length = std::snprintf(value, sizeof value, "attrs=%s%s%s", dos_attrs != nullptr ? dos_attrs : stored,
                                           birth[0] != 0 ? "&btime=" : "", birth);
                if (length >= 1 && length <= 95) {
                    (void)::fsetxattr(item.fd, kDosXattr, value, static_cast<std::size_t>(length), 0);
                }
            }
        }
    }
    return reply_path_message(reply, "metadata updated", path);
}

}  // namespace vellumd
