#include "guest/agent/files/listings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/files/directory_prefetch.hpp"
#include "guest/agent/files/entry_statuses.hpp"
#include "guest/agent/files/handlers.hpp"
#include "guest/agent/files/listing_pages.hpp"
#include "guest/agent/files/served_paths.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace listing_field = qvproto::listing;

namespace {

constexpr std::size_t kPageTextLimit = 4161536;  // 32 KiB below the text reply limit

const char* type_name(std::uint32_t mode) {
    if (S_ISDIR(mode)) return "directory";
    if (S_ISREG(mode)) return "regular";
    if (S_ISLNK(mode)) return "symlink";
    return "other";
}

// xattr_args of getxattrat (Linux 6.13), which the system headers here may not have yet.
struct XattrArgs {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};
#if defined(SYS_getxattrat)
constexpr long kGetxattratCall = SYS_getxattrat;
#elif defined(__x86_64__)
constexpr long kGetxattratCall = 464;
#else
constexpr long kGetxattratCall = -1;
#endif
std::atomic<bool> getxattrat_missing{kGetxattratCall < 0};

// Reads the attribute of a single name below dirfd without opening the item: one call instead
// of open, read and close per entry, looked up from the directory itself where the kernel can
// (else through the directory's /proc link). The name is one component and the last link is not
// followed, so the lookup stays inside the directory. Returns the length, 0 when the item has no
// such attribute, and -1 when this way cannot tell (the caller then opens the item).
ssize_t read_xattr_by_name(int dirfd, const char* name, char* text, std::size_t capacity) {
    if (std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return -1;
    ssize_t n = -1;
    if (!getxattrat_missing.load(std::memory_order_relaxed)) {
        XattrArgs args{reinterpret_cast<std::uintptr_t>(text), static_cast<std::uint32_t>(capacity), 0};
        n = ::syscall(kGetxattratCall, dirfd, name, AT_SYMLINK_NOFOLLOW, kDosXattr, &args, sizeof args);
        if (n < 0 && errno == ENOSYS) getxattrat_missing.store(true, std::memory_order_relaxed);
    }
    if (getxattrat_missing.load(std::memory_order_relaxed)) {
        char path[64 + kPathSize];
        int length = std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dirfd, name);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) return -1;
        n = ::lgetxattr(path, kDosXattr, text, capacity);
    }
    if (n < 0) return errno == ENODATA ? 0 : -1;
    return n;
}

struct DirCloser {
    DIR* dir;
    ~DirCloser() {
        if (dir != nullptr) ::closedir(dir);
    }
};

}  // namespace

void parse_dos_xattr(const char* text, char (&attrs)[32], long long& btime, bool& has_btime) {
    attrs[0] = 0;
    has_btime = false;
    btime = 0;
    if (const char* a = std::strstr(text, "attrs=")) {
        a += 6;
        std::size_t n = std::strspn(a, "0123456789");
        if (n >= 1 && n <= 31) {
            std::memcpy(attrs, a, n);
            attrs[n] = 0;
        }
    }
    if (const char* b = std::strstr(text, "btime=")) {
        b += 6;
        const char* digits = (*b == '-' || *b == '+') ? b + 1 : b;
        if (*digits >= '0' && *digits <= '9') {
            btime = std::strtoll(b, nullptr, 10);
            has_btime = true;
        }
    }
}

void read_dos_xattr(int parent_fd, const char* name, std::uint32_t mode, char (&attrs)[32], long long& btime,
                    bool& has_btime, bool mount_root) {
    attrs[0] = 0;
    has_btime = false;
    btime = 0;
    if (parent_fd < 0 || name == nullptr || *name == 0 || !(S_ISDIR(mode) || S_ISREG(mode))) return;
    char text[128];
    ssize_t n = -1;
    if (!mount_root) n = read_xattr_by_name(parent_fd, name, text, 127);
    if (n < 0) {
        FdOwner fd(openat2_beneath(parent_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        if (fd.fd < 0) return;
        n = ::fgetxattr(fd.fd, kDosXattr, text, 127);
    }
    if (n <= 0) return;
    text[n] = 0;
    parse_dos_xattr(text, attrs, btime, has_btime);
}

bool append_entry_fields(ReplyBuffer& buffer, const char* name, const char* entry_path, const EntryStatus& status,
                         int parent_fd, const char* name_below_parent, bool with_identity) {
    char attrs[32];
    long long xattr_btime = 0;
    bool xattr_has_btime = false;
    read_dos_xattr(parent_fd, name_below_parent, status.mode, attrs, xattr_btime, xattr_has_btime,
                   status.mount_root);
    bool has_btime = xattr_has_btime || (parent_fd >= 0 && status.has_btime);
    long long btime = xattr_has_btime ? xattr_btime : status.btime;
    char link[4096];
    ssize_t link_length = 0;
    if (S_ISLNK(status.mode) && parent_fd >= 0 && name_below_parent != nullptr) {
        link_length = ::readlinkat(parent_fd, name_below_parent, link, sizeof link - 1);
        if (link_length < 0) link_length = 0;
    }
    link[link_length] = 0;
    char mode[16];
    *std::to_chars(mode, mode + sizeof mode - 1, status.mode & 07777, 8).ptr = 0;
    bool first = true;
    std::size_t saved = buffer.length;
    bool ok = append_pair(buffer, first, listing_field::name, name) &&
              append_pair(buffer, first, listing_field::path, entry_path) &&
              append_pair(buffer, first, listing_field::kind,
                          S_ISDIR(status.mode) ? "directory" : "file") &&
              append_pair(buffer, first, listing_field::type, type_name(status.mode)) &&
              append_int_pair(buffer, first, listing_field::size, status.size) &&
              append_int_pair(buffer, first, listing_field::mtime, status.mtime) &&
              append_int_pair(buffer, first, listing_field::atime, status.atime) &&
              append_pair(buffer, first, listing_field::mode, mode);
    if (ok && has_btime) ok = append_int_pair(buffer, first, listing_field::btime, btime);
    if (ok && attrs[0] != 0) ok = append_pair(buffer, first, listing_field::dos_attrs, attrs);
    if (ok && link_length > 0) ok = append_pair(buffer, first, listing_field::link, link);
    if (ok && with_identity && status.identity[0] != 0)
        ok = append_pair(buffer, first, listing_field::id, status.identity);
    ok = ok && reply_buffer_append(buffer, "\n", 1);
    if (!ok) {
        buffer.length = saved;
        if (buffer.data != nullptr) buffer.data[saved] = 0;
    }
    return ok;
}

namespace {

// The request's `path` opened as a served directory; a missing path is refused in the operation's words.
int open_listed_directory(RequestContext& request, const char* operation, const char*& path, DirCloser& dir) {
    path = form_text(request, "path");
    if (path == nullptr) {
        set_reply_text("%s requires path", operation);
        return EINVAL;
    }
    return open_served_directory(path, dir.dir);
}

}  // namespace

int op_list_directory(RequestContext& request, GuestReply& reply) {
    const char* path = nullptr;
    DirCloser dir{nullptr};
    int rc = open_listed_directory(request, "list_directory", path, dir);
    if (rc != 0) return rc;
    long long limit = parse_int_clamped(form_value(request, "limit"), 200, 1, 4096);
    ReplyBuffer names;
    bool ok = true;
    long long count = 0;
    while (count < limit) {
        errno = 0;
        dirent* entry = ::readdir(dir.dir);
        if (entry == nullptr) {
            // A folder the disk cannot give whole is unreadable, never shorter than it is.
            if (errno != 0) {
                int error = errno;
                set_reply_text("reading %s failed: %s", path, std::strerror(error));
                return error;
            }
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (count > 0) ok = ok && reply_buffer_append(names, ",", 1);
        ok = ok && reply_buffer_append(names, entry->d_name, std::strlen(entry->d_name));
        ++count;
    }
    ::closedir(dir.dir);
    dir.dir = nullptr;
    ReplyBuffer buffer;
    bool first = true;
    ok = ok && append_pair(buffer, first, "path", path) && append_int_pair(buffer, first, "count", count) &&
         append_pair(buffer, first, "entries", names.data != nullptr ? names.data : "");
    return take_reply_body(reply, buffer, ok);
}

namespace {

// An entry whose status could not be read: its name and path, and why.
bool append_unreadable_entry(ReplyBuffer& buffer, const char* name, const char* entry_path, int error) {
    bool first = true;
    return append_pair(buffer, first, listing_field::name, name) &&
           append_pair(buffer, first, listing_field::path, entry_path) &&
           append_pair(buffer, first, listing_field::kind, "file") &&
           append_pair(buffer, first, listing_field::type, "unreadable") &&
           append_pair(buffer, first, listing_field::size, "0") &&
           append_int_pair(buffer, first, listing_field::error, error) &&
           reply_buffer_append(buffer, "\n", 1);
}

// A name and whether it is a folder, as the directory itself tells: no status read unless the
// file system leaves the type out.
bool append_name_record(ReplyBuffer& buffer, int dirfd, const char* name, unsigned char type) {
    bool directory = type == DT_DIR;
    if (type == DT_UNKNOWN) {
        EntryStatus status;
        directory = entry_status_at(dirfd, name, status) == 0 && S_ISDIR(status.mode);
    }
    bool first = true;
    return append_pair(buffer, first, listing_field::name, name) &&
           append_pair(buffer, first, listing_field::kind, directory ? "directory" : "file") &&
           reply_buffer_append(buffer, "\n", 1);
}

// What ordering the entries by size or time needs, and no more: name, folder mark, type, size
// and modification time from the status alone. No attribute or link target is read and no
// path written (the caller knows the folder), so a large folder costs one status read an entry.
// Only the name needs encoding: the record is written straight into room made for it at once, a
// large folder's pages being made of little else.
bool append_brief_record(ReplyBuffer& buffer, const char* name, const EntryStatus& status) {
    // "name=", the folder mark and type, both numbers with their keys, the line's end.
    constexpr std::size_t kFixedRoom = 5 + 21 + 9 + 6 + 20 + 7 + 20 + 1;
    const std::size_t name_length = std::strlen(name);
    if (!reply_buffer_reserve(buffer, 3 * name_length + kFixedRoom)) return false;
    char* out = buffer.data + buffer.length;
    const auto put = [&out](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    put("name=");
    out = form_encode_to(out, name, name_length);
    put(S_ISDIR(status.mode) ? "&kind=directory&type=" : "&kind=file&type=");
    put(type_name(status.mode));
    put("&size=");
    out = std::to_chars(out, out + 20, status.size).ptr;
    put("&mtime=");
    out = std::to_chars(out, out + 20, status.mtime).ptr;
    *out++ = '\n';
    buffer.length = static_cast<std::size_t>(out - buffer.data);
    buffer.data[buffer.length] = 0;
    return true;
}

// The paging line: the page stops here and the next one starts at next_offset.
bool append_more_line(ReplyBuffer& buffer, long long next_offset) {
    bool first = true;
    return append_pair(buffer, first, listing_field::more, "1") &&
           append_int_pair(buffer, first, listing_field::next_offset, next_offset) &&
           reply_buffer_append(buffer, "\n", 1);
}

// The entry path of name in the listed folder; false when it would not fit.
bool join_entry_path(char (&entry_path)[kPathSize], const char* path, const char* name, std::size_t name_length) {
    std::size_t path_length = std::strlen(path);
    std::size_t separator_length = path[path_length - 1] == '/' ? 0 : 1;
    if (path_length + separator_length + name_length >= sizeof entry_path) return false;
    std::memcpy(entry_path, path, path_length);
    if (separator_length != 0) entry_path[path_length] = '/';
    std::memcpy(entry_path + path_length + separator_length, name, name_length);
    entry_path[path_length + separator_length + name_length] = 0;
    return true;
}

// The records of the entries the request names ("/" between names, which no name holds), in
// that order: the caller asks for the details of the entries it shows first without paying for
// the rest of the folder. offset and limit page through the names as through a directory. A
// name that is not one entry of the folder ("." or "..", a NUL inside) is never looked up and
// answers as missing.
int list_named_entries(GuestReply& reply, const char* path, int dfd,
                       const LongFormValue& names, long long offset, long long limit) {
    // The names this page answers, each ended in place; the statuses of those that name one
    // entry are read together (on a cold disk several at once).
    struct Answer {
        const char* name;
        std::size_t length;
        StatusRead* read;  // none for a name that is not one entry
    };
    const auto room = static_cast<std::size_t>(limit);
    std::unique_ptr<Answer, FreeDeleter> answers(static_cast<Answer*>(std::malloc(room * sizeof(Answer))));
    std::unique_ptr<StatusRead, FreeDeleter> reads(static_cast<StatusRead*>(std::calloc(room, sizeof(StatusRead))));
    if (!answers || !reads) return ENOMEM;
    std::size_t count = 0, looked_up = 0;
    bool more = false;
    long long index = 0;
    char* const end = names.text.get() + names.length;
    for (char* cursor = names.text.get(); cursor < end;) {
        char* slash = static_cast<char*>(std::memchr(cursor, '/', static_cast<std::size_t>(end - cursor)));
        char* name_end = slash != nullptr ? slash : end;
        const std::size_t name_length = static_cast<std::size_t>(name_end - cursor);
        char* name = cursor;
        cursor = name_end + 1;
        if (name_length == 0 || index++ < offset) continue;
        if (count >= room) {
            more = true;
            break;
        }
        char entry_path[kPathSize];
        if (name_length >= kPathSize || !join_entry_path(entry_path, path, name, name_length)) {
            set_reply_text("path too long under %s", path);
            return ENAMETOOLONG;
        }
        *name_end = 0;
        const bool one_entry =
            std::strlen(name) == name_length && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
        StatusRead* read = nullptr;
        if (one_entry) {
            read = &reads.get()[looked_up++];
            read->name = name;
        }
        answers.get()[count++] = Answer{name, name_length, read};
    }
    {
        PageStatusReads statuses(dfd, reads.get());
        statuses.finish(looked_up);
    }

    ReplyBuffer buffer;
    bool ok = true;
    std::size_t records = 0;
    for (; ok && records < count; ++records) {
        if (buffer.length > kPageTextLimit) break;
        const Answer& answer = answers.get()[records];
        char entry_path[kPathSize];
        join_entry_path(entry_path, path, answer.name, answer.length);
        const int err = answer.read != nullptr ? answer.read->error : ENOENT;
        ok = err == 0 ? append_entry_fields(buffer, answer.name, entry_path, answer.read->status, dfd, answer.name)
                      : append_unreadable_entry(buffer, answer.name, entry_path, err);
    }
    if (ok && (more || records < count)) ok = append_more_line(buffer, offset + static_cast<long long>(records));
    if (buffer.length == 0 && ok) return take_reply_body(reply, buffer, reply_buffer_append(buffer, "", 0));
    return take_reply_body(reply, buffer, ok);
}

bool append_incomplete_line(ReplyBuffer& buffer, const char* path, long long read, int error) {
    char message[kPathSize + 128];
    std::snprintf(message, sizeof message, "reading %s failed after %lld entries: %s", path, read,
                  std::strerror(error));
    bool first = true;
    return append_pair(buffer, first, listing_field::incomplete, "1") &&
           append_int_pair(buffer, first, listing_field::error, error) &&
           append_pair(buffer, first, listing_field::message, message) &&
           reply_buffer_append(buffer, "\n", 1);
}

// Where an entry starts in the folder (the next page continues there) and its type as the
// folder tells it; its name and status are in the page's status reads.
struct PageEntry {
    long position;
    unsigned char type;
};

// Names kept in blocks that are never moved: a name's status is read on another thread while
// more names are added.
class NameBlocks {
  public:
    const char* add(const char* name, std::size_t length) {
        if (blocks_.empty() || used_ + length + 1 > room_) {
            room_ = std::max(kBlock, length + 1);
            std::unique_ptr<char, FreeDeleter> block(static_cast<char*>(std::malloc(room_)));
            if (!block) return nullptr;
            try {
                blocks_.push_back(std::move(block));
            } catch (...) {
                return nullptr;
            }
            used_ = 0;
        }
        char* at = blocks_.back().get() + used_;
        std::memcpy(at, name, length);
        at[length] = 0;
        used_ += length + 1;
        return at;
    }

  private:
    static constexpr std::size_t kBlock = 65536;
    std::vector<std::unique_ptr<char, FreeDeleter>> blocks_;
    std::size_t used_ = 0;
    std::size_t room_ = 0;
};

struct PageEntries {
    NameBlocks names;
    std::unique_ptr<PageEntry, FreeDeleter> entries;
    std::unique_ptr<StatusRead, FreeDeleter> reads;
    std::size_t count = 0;

    bool make(long long limit) {
        const auto room = static_cast<std::size_t>(limit);
        entries.reset(static_cast<PageEntry*>(std::malloc(room * sizeof(PageEntry))));
        reads.reset(static_cast<StatusRead*>(std::calloc(room, sizeof(StatusRead))));
        return entries && reads;
    }
    bool add(const char* name, std::size_t length, long position, unsigned char type) {
        const char* kept = names.add(name, length);
        if (kept == nullptr) return false;
        entries.get()[count] = PageEntry{position, type};
        reads.get()[count].name = kept;
        ++count;
        return true;
    }
    const char* name(std::size_t index) const { return reads.get()[index].name; }
};

ListingCursor* find_cursor(RequestContext& request, const char* path, long long offset) {
    for (ListingCursor& cursor : request.cursors) {
        if (cursor.next_offset == offset && std::strcmp(cursor.path, path) == 0) return &cursor;
    }
    return nullptr;
}

void forget_cursors(RequestContext& request, const char* path) {
    for (ListingCursor& cursor : request.cursors) {
        if (std::strcmp(cursor.path, path) == 0) cursor.next_offset = -1;
    }
}

}  // namespace

int make_listing_page(RequestContext& request, DIR* dir, const PageAsked& asked, ReplyBuffer& buffer, bool& ok,
                      PageEnd& end) {
    const char* path = asked.path;
    const long long offset = asked.offset;
    const long long limit = asked.limit;
    const int dfd = ::dirfd(dir);
    struct stat self {};
    bool have_self = ::fstat(dfd, &self) == 0;
    // A listing's first page: the whole folder is read after it, its blocks are asked for at once.
    if (have_self && offset == 0) prefetch_directory_blocks(dfd, self);

    // A page that continues where this connection's previous page stopped starts at the saved
    // position, so paging through a large folder stays linear.
    long long skip = offset;
    if (ListingCursor* cursor = offset > 0 ? find_cursor(request, path, offset) : nullptr) {
        if (have_self && cursor->dev == self.st_dev && cursor->ino == self.st_ino) {
            ::seekdir(dir, cursor->position);
            skip = 0;
        }
    }
    forget_cursors(request, path);

    // An entry's path is the folder's, a separator where it has none, and the name.
    const std::size_t path_length = std::strlen(path);
    const std::size_t path_room = path_length + (path[path_length - 1] == '/' ? 0 : 1);

    // The page's entries as the folder gives them, their statuses read meanwhile.
    PageEntries page;
    if (!page.make(limit)) return ENOMEM;
    std::optional<PageStatusReads> statuses;
    if (asked.details) statuses.emplace(dfd, page.reads.get());
    int read_error = 0;
    bool more = false;
    long more_position = 0;
    for (;;) {
        long position = ::telldir(dir);
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            read_error = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        if (static_cast<long long>(page.count) >= limit) {
            more = true;
            more_position = position;
            break;
        }
        const std::size_t name_length = std::strlen(entry->d_name);
        if (path_room + name_length >= kPathSize) {
            set_reply_text("path too long under %s", path);
            return ENAMETOOLONG;
        }
        if (!page.add(entry->d_name, name_length, position, entry->d_type)) return ENOMEM;
        if (statuses) statuses->named(page.count);
    }
    if (statuses) statuses->finish(page.count);

    ok = true;
    // A brief page's text, in one piece from the start: records of short names fit.
    if (asked.brief) reply_buffer_reserve(buffer, page.count * 64);
    std::size_t records = 0;
    for (; ok && records < page.count; ++records) {
        // A page whose text is full stops before the entry, which starts the next page.
        if (buffer.length > kPageTextLimit) {
            more = true;
            more_position = page.entries.get()[records].position;
            break;
        }
        const char* name = page.name(records);
        if (!asked.details) {
            ok = append_name_record(buffer, dfd, name, page.entries.get()[records].type);
            continue;
        }
        const StatusRead& read = page.reads.get()[records];
        if (read.error == 0 && asked.brief) {
            ok = append_brief_record(buffer, name, read.status);
            continue;
        }
        // Only these records name the entry's whole path.
        char entry_path[kPathSize];
        join_entry_path(entry_path, path, name, std::strlen(name));
        if (read.error != 0)
            ok = append_unreadable_entry(buffer, name, entry_path, read.error);
        else
            ok = append_entry_fields(buffer, name, entry_path, read.status, dfd, name);
    }
    end.more = false;
    end.next_offset = offset + static_cast<long long>(records);
    if (ok && more) {
        ok = append_more_line(buffer, end.next_offset);
        end.more = ok;
        if (ok && have_self) {
            ListingCursor& cursor = request.cursors[request.next_cursor];
            request.next_cursor = (request.next_cursor + 1) % kListingCursors;
            std::snprintf(cursor.path, sizeof cursor.path, "%s", path);
            cursor.next_offset = end.next_offset;
            cursor.dev = self.st_dev;
            cursor.ino = self.st_ino;
            cursor.position = more_position;
        }
    } else if (ok && read_error != 0) {
        // What was read stays, marked incomplete: the folder is unreadable from here on.
        ok = append_incomplete_line(buffer, path, end.next_offset, read_error);
    }
    return 0;
}

int op_list_directory_detailed(RequestContext& request, GuestReply& reply) {
    const char* path = nullptr;
    DirCloser dir{nullptr};
    int rc = open_listed_directory(request, "list_directory_detailed", path, dir);
    if (rc != 0) return rc;
    long long limit = parse_int_clamped(form_value(request, "limit"), 4096, 1, 4096);
    long long offset = parse_int_clamped(form_value(request, "offset"), 0, 0, 2147483647);
    // Names alone are cheap to give: a large folder's names come first, and the details of the
    // entries shown first after them.
    const bool details = form_flag(request, "details", true);
    const bool brief = form_flag(request, "brief", false);
    LongFormValue names;
    if (int error = form_long_value(request, "names", names); error != 0) return error;
    if (names.text) return list_named_entries(reply, path, ::dirfd(dir.dir), names, offset, limit);

    const PageAsked asked{path, offset, limit, details, brief && details};
    ReplyBuffer buffer;
    bool ok = true;
    PageEnd end;
    if (!take_page_ahead(request, dir.dir, asked, buffer, end)) {
        rc = make_listing_page(request, dir.dir, asked, buffer, ok, end);
        if (rc != 0) return rc;
    }
    ::closedir(dir.dir);
    dir.dir = nullptr;
    // A brief listing is read to its end: its next page is made while this one goes out.
    if (ok && asked.brief && end.more) want_page_ahead(request, asked, end.next_offset);
    if (buffer.length == 0 && ok) return take_reply_body(reply, buffer, reply_buffer_append(buffer, "", 0));
    return take_reply_body(reply, buffer, ok);
}

int op_stat_item(RequestContext& request, GuestReply& reply) {
    const char* path = form_text(request, "path");
    if (path == nullptr) {
        set_reply_text("stat_item requires path");
        return EINVAL;
    }
    ServedPath served;
    int rc = resolve_absolute(path, served);
    if (rc != 0) return rc;
    const char* last = std::strrchr(path, '/');
    const char* name = last != nullptr && last[1] != 0 ? last + 1 : path;
    EntryStatus status;
    ReplyBuffer buffer;
    bool ok;
    if (std::strcmp(served.relative, ".") == 0) {
        struct stat st {};
        if (::fstat(served.root_fd, &st) != 0) {
            rc = errno != 0 ? errno : EIO;
            set_reply_text("lstat %s failed: %s", path, std::strerror(rc));
            return rc;
        }
        status.mode = st.st_mode;
        status.size = st.st_size;
        status.mtime = st.st_mtim.tv_sec;
        status.atime = st.st_atim.tv_sec;
        ok = append_entry_fields(buffer, name, path, status, -1, nullptr);
    } else {
        int parent = -1;
        char leaf[kPathSize];
        rc = open_beneath(served, parent, leaf);
        FdOwner parent_fd(parent);
        if (rc == 0) rc = entry_status_at(parent_fd.fd, leaf, status);
        if (rc != 0) {
            set_reply_text("lstat %s failed: %s", path, std::strerror(rc));
            return rc;
        }
        // A drive letter's handle keeps the identity, so its writes reach this file and no other.
        ok = append_entry_fields(buffer, name, path, status, parent_fd.fd, leaf, true);
    }
    return take_reply_body(reply, buffer, ok);
}

namespace {

constexpr std::size_t kBtrfsOutput = 262144;

bool append_subvolume_line(ReplyBuffer& buffer, const char* kind, char* line) {
    char* path_part = std::strstr(line, " path ");
    const char* path = "";
    if (path_part != nullptr) {
        *path_part = 0;
        path = path_part + 6;
    }
    char id[32] = "", gen[32] = "", level[32] = "", otime[64] = "";
    char* tokens[64];
    int count = 0;
    for (char* save = nullptr, *t = strtok_r(line, " ", &save); t != nullptr && count < 64;
         t = strtok_r(nullptr, " ", &save)) {
        tokens[count++] = t;
    }
    for (int i = 0; i < count; ++i) {
        if (i + 1 < count && std::strcmp(tokens[i], "ID") == 0) {
            std::snprintf(id, sizeof id, "%s", tokens[++i]);
        } else if (i + 1 < count && std::strcmp(tokens[i], "gen") == 0) {
            std::snprintf(gen, sizeof gen, "%s", tokens[++i]);
        } else if (i + 1 < count && std::strcmp(tokens[i], "level") == 0) {
            std::snprintf(level, sizeof level, "%s", tokens[++i]);
        } else if (i + 2 < count && std::strcmp(tokens[i], "otime") == 0) {
            std::snprintf(otime, sizeof otime, "%s %s", tokens[i + 1], tokens[i + 2]);
            i += 2;
        }
    }
    if (id[0] == 0) return true;
    ReplyBuffer record;
    bool first = true;
    return append_pair(record, first, "kind", kind) && append_pair(record, first, "id", id) &&
           append_pair(record, first, "gen", gen) && append_pair(record, first, "top_level", level) &&
           append_pair(record, first, "otime", otime) && append_pair(record, first, "path", path) &&
           append_record_line(buffer, record.data, record.length);
}

}  // namespace

// Runs one `btrfs subvolume list` and appends a record per listed subvolume.
int list_btrfs_subvolumes(ReplyBuffer& buffer, const char* kind, const char* const* argv, bool& ok) {
    std::unique_ptr<char, FreeDeleter> output(static_cast<char*>(std::malloc(kBtrfsOutput)));
    if (!output) return ENOMEM;
    int rc = run_command(argv, nullptr, 0, 0, output.get(), kBtrfsOutput);
    if (rc != 0) {
        set_reply_text("btrfs subvolume list failed: %.3900s", output.get());
        return rc;
    }
    char* save = nullptr;
    for (char* line = strtok_r(output.get(), "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
        if (std::strncmp(line, "ID ", 3) == 0) ok = ok && append_subvolume_line(buffer, kind, line);
    }
    return 0;
}

int op_list_snapshots(RequestContext& request, GuestReply& reply) {
    const char* path = form_text(request, "path");
    if (path == nullptr) path = kExportSource;
    const char* subvolumes[] = {"btrfs", "subvolume", "list", "-a", "-g", "--", path, nullptr};
    const char* snapshots[] = {"btrfs", "subvolume", "list", "-s", "-a", "--", path, nullptr};
    ReplyBuffer buffer;
    bool ok = true;
    int rc = list_btrfs_subvolumes(buffer, "subvolume", subvolumes, ok);
    if (rc == 0) rc = list_btrfs_subvolumes(buffer, "snapshot", snapshots, ok);
    if (rc != 0) return rc;
    if (ok && buffer.length == 0) ok = reply_buffer_append(buffer, "", 0);
    return take_reply_body(reply, buffer, ok);
}

}  // namespace vellumd
