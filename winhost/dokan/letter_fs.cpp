#define FUSE_USE_VERSION 35
#include "winhost/dokan/letter_fs.hpp"

#include <fcntl.h>
#include <fuse.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "qvproto/utf16.hpp"
#include "winhost/dokan/ntstatus_errno.hpp"

namespace dokan {
namespace {

constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kReadAttributes = 0x80;
constexpr std::uint32_t kWriteAttributes = 0x100;
constexpr std::uint32_t kDeleteAccess = 0x10000;
constexpr std::uint32_t kFileSupersede = 0, kFileOpen = 1, kFileCreate = 2, kFileOpenIf = 3, kFileOverwrite = 4,
                        kFileOverwriteIf = 5;
constexpr std::uint32_t kDirectoryFile = 0x1, kNonDirectoryFile = 0x40;
constexpr std::uint32_t kAttrReadOnly = 0x1, kAttrDirectory = 0x10, kAttrNormal = 0x80;
constexpr std::uint64_t kUnixEpochFiletime = 116444736000000000ULL;
constexpr unsigned kLargestRequest = 1u << 20;
constexpr unsigned kReadAhead = 4u << 20;

LetterFs& letter() { return *static_cast<LetterFs*>(fuse_get_context()->private_data); }

}  // namespace

// One open of a name through the operation table.
struct Handle {
    DOKAN_FILE_INFO info{};
    std::u16string name;
};

namespace {

// "/a/b" -> "\a\b". A "\" inside a Linux name cannot be said to Windows.
bool windows_name(const char* path, std::u16string& out) {
    if (std::strchr(path, '\\') != nullptr) return false;
    out = qvproto::utf16_from_utf8(path);
    std::replace(out.begin(), out.end(), u'/', u'\\');
    return true;
}

int open_handle(const char* path, std::uint32_t access, std::uint32_t attributes, std::uint32_t disposition,
                std::uint32_t options, Handle*& out) {
    LetterFs& fs = letter();
    auto handle = std::make_unique<Handle>();
    if (!windows_name(path, handle->name)) return -EINVAL;
    handle->info.DokanOptions = fs.options;
    handle->info.ProcessId = static_cast<std::uint32_t>(fuse_get_context()->pid);
    NTSTATUS status = fs.operations->ZwCreateFile(handle->name.c_str(), nullptr, access, attributes, 0, disposition,
                                                  options, &handle->info);
    // "Name collision" with a context is an open of an existing item (FILE_OPEN_IF and the like).
    constexpr NTSTATUS kCollision = static_cast<NTSTATUS>(0xC0000035);
    int error = status == kCollision && handle->info.Context != 0 && disposition != kFileCreate ? 0
                                                                                               : errno_reply(status);
    if (error != 0) {
        // A create that answers an error with a context still needs it closed.
        if (handle->info.Context != 0) fs.operations->CloseFile(handle->name.c_str(), &handle->info);
        return error;
    }
    {
        std::lock_guard guard(fs.handles_lock);
        fs.handles.insert(handle.get());
    }
    out = handle.release();
    return 0;
}

void close_handle_of(LetterFs& fs, Handle* handle) {
    {
        std::lock_guard guard(fs.handles_lock);
        fs.handles.erase(handle);
    }
    fs.operations->Cleanup(handle->name.c_str(), &handle->info);
    fs.operations->CloseFile(handle->name.c_str(), &handle->info);
    delete handle;
}

void close_handle(Handle* handle) { close_handle_of(letter(), handle); }

// A short-lived open for one call, closed when it goes out of scope.
struct TemporaryOpen {
    Handle* handle = nullptr;
    int error = 0;
    TemporaryOpen(const char* path, std::uint32_t access, std::uint32_t options = 0) {
        error = open_handle(path, access, 0, kFileOpen, options, handle);
    }
    ~TemporaryOpen() {
        if (handle != nullptr) close_handle(handle);
    }
    TemporaryOpen(const TemporaryOpen&) = delete;
    TemporaryOpen& operator=(const TemporaryOpen&) = delete;
};

Handle* handle_of(const fuse_file_info* fi) { return fi == nullptr ? nullptr : reinterpret_cast<Handle*>(fi->fh); }

std::uint64_t filetime(const DOKAN_FILETIME& t) {
    return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

DOKAN_FILETIME to_filetime(std::uint64_t value) {
    return {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}

timespec to_timespec(std::uint64_t ft) {
    std::int64_t since = static_cast<std::int64_t>(ft - kUnixEpochFiletime);
    if (ft < kUnixEpochFiletime) since = -static_cast<std::int64_t>(kUnixEpochFiletime - ft);
    std::int64_t secs = since / 10'000'000;
    std::int64_t rest = since % 10'000'000;
    if (rest < 0) {
        rest += 10'000'000;
        --secs;
    }
    return {static_cast<time_t>(secs), static_cast<long>(rest * 100)};
}

std::uint64_t from_timespec(const timespec& t) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(kUnixEpochFiletime) +
                                      static_cast<std::int64_t>(t.tv_sec) * 10'000'000 + t.tv_nsec / 100);
}

// Windows attributes as Linux modes: only the letter's owner (and root) get in; READONLY
// takes the write bits away.
void fill_stat(struct stat* st, std::uint32_t attributes, std::uint64_t size, const DOKAN_FILETIME& created,
               const DOKAN_FILETIME& accessed, const DOKAN_FILETIME& written, std::uint64_t index) {
    LetterFs& fs = letter();
    std::memset(st, 0, sizeof(*st));
    bool dir = (attributes & kAttrDirectory) != 0;
    bool read_only = (attributes & kAttrReadOnly) != 0 || fs.read_only;
    mode_t mode = dir ? (S_IFDIR | 0700) : (S_IFREG | 0600);
    if (read_only) mode &= ~static_cast<mode_t>(0200);
    st->st_mode = mode;
    st->st_nlink = dir ? 2 : 1;
    st->st_uid = fs.owner;
    st->st_gid = 0;
    st->st_size = static_cast<off_t>(dir ? 0 : size);
    st->st_blksize = 4096;
    st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
    st->st_ino = index;
    st->st_atim = to_timespec(filetime(accessed));
    st->st_mtim = to_timespec(filetime(written));
    st->st_ctim = to_timespec(filetime(written));
    (void)created;
}

int stat_of(Handle* handle, struct stat* st) {
    LetterFs& fs = letter();
    DOKAN_HANDLE_FILE_INFORMATION info{};
    int error = errno_reply(fs.operations->GetFileInformation(handle->name.c_str(), &info, &handle->info));
    if (error != 0) return error;
    fill_stat(st, info.dwFileAttributes, (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
              info.ftCreationTime, info.ftLastAccessTime, info.ftLastWriteTime,
              (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
    return 0;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (Handle* handle = handle_of(fi)) return stat_of(handle, st);
    TemporaryOpen open(path, kReadAttributes);
    return open.error != 0 ? open.error : stat_of(open.handle, st);
}

std::uint32_t access_of(int flags) {
    switch (flags & O_ACCMODE) {
    case O_WRONLY: return kGenericWrite;
    case O_RDWR: return kGenericRead | kGenericWrite;
    default: return kGenericRead;
    }
}

// The kernel leaves O_TRUNC to the open (atomic truncation): it is the Windows overwrite.
int fs_open(const char* path, fuse_file_info* fi) {
    Handle* handle = nullptr;
    std::uint32_t disposition = (fi->flags & O_TRUNC) != 0 ? kFileOverwrite : kFileOpen;
    int error = open_handle(path, access_of(fi->flags), 0, disposition, kNonDirectoryFile, handle);
    if (error == 0) fi->fh = reinterpret_cast<std::uint64_t>(handle);
    return error;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
    std::uint32_t disposition = (fi->flags & O_EXCL) != 0 ? kFileCreate
                                : (fi->flags & O_TRUNC) != 0 ? kFileOverwriteIf
                                                             : kFileOpenIf;
    std::uint32_t attributes = (mode & 0222) == 0 ? kAttrReadOnly : kAttrNormal;
    Handle* handle = nullptr;
    int error = open_handle(path, access_of(fi->flags), attributes, disposition, kNonDirectoryFile, handle);
    if (error == 0) fi->fh = reinterpret_cast<std::uint64_t>(handle);
    return error;
}

int fs_release(const char*, fuse_file_info* fi) {
    close_handle(handle_of(fi));
    return 0;
}

int fs_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    Handle* handle = handle_of(fi);
    std::uint32_t done = 0;
    NTSTATUS status = letter().operations->ReadFile(handle->name.c_str(), buffer, static_cast<std::uint32_t>(size),
                                                    &done, offset, &handle->info);
    int error = errno_reply(status);
    return error != 0 ? error : static_cast<int>(done);
}

int fs_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    Handle* handle = handle_of(fi);
    handle->info.WriteToEndOfFile = (fi->flags & O_APPEND) != 0 ? 1 : 0;
    std::uint32_t done = 0;
    NTSTATUS status = letter().operations->WriteFile(handle->name.c_str(), buffer, static_cast<std::uint32_t>(size),
                                                     &done, offset, &handle->info);
    int error = errno_reply(status);
    return error != 0 ? error : static_cast<int>(done);
}

// Windows flushes a file's buffers when a program asks (fsync), not on every close: the
// kernel's flush of a close has no operation here, which spares a round trip per close.
int fs_fsync(const char*, int, fuse_file_info* fi) {
    Handle* handle = handle_of(fi);
    return errno_reply(letter().operations->FlushFileBuffers(handle->name.c_str(), &handle->info));
}

// A folder's flush keeps its entries; the root's is the volume flush.
int fs_fsyncdir(const char* path, int datasync, fuse_file_info* fi) { return fs_fsync(path, datasync, fi); }

int fs_opendir(const char* path, fuse_file_info* fi) {
    Handle* handle = nullptr;
    int error = open_handle(path, kGenericRead, 0, kFileOpen, kDirectoryFile, handle);
    if (error == 0) fi->fh = reinterpret_cast<std::uint64_t>(handle);
    return error;
}

int fs_releasedir(const char* path, fuse_file_info* fi) { return fs_release(path, fi); }

struct DirectoryFill {
    void* buffer;
    fuse_fill_dir_t filler;
    fuse_fill_dir_flags flags;
};
thread_local DirectoryFill* current_fill = nullptr;

int fill_entry(DOKAN_FIND_DATAW* data, DOKAN_FILE_INFO*) {
    std::string name = qvproto::utf8_from_utf16(data->cFileName);
    struct stat st;
    fill_stat(&st, data->dwFileAttributes, (std::uint64_t{data->nFileSizeHigh} << 32) | data->nFileSizeLow,
              data->ftCreationTime, data->ftLastAccessTime, data->ftLastWriteTime, 0);
    current_fill->filler(current_fill->buffer, name.c_str(), &st, 0, current_fill->flags);
    return 0;
}

int fs_readdir(const char*, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info* fi, fuse_readdir_flags flags) {
    Handle* handle = handle_of(fi);
    filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    // The listing carries each item's status: handed on, it spares the kernel a lookup per item.
    bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    DirectoryFill fill{buffer, filler, plus ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0)};
    current_fill = &fill;
    NTSTATUS status = letter().operations->FindFiles(handle->name.c_str(), fill_entry, &handle->info);
    current_fill = nullptr;
    return errno_reply(status);
}

int fs_mkdir(const char* path, mode_t) {
    Handle* handle = nullptr;
    int error = open_handle(path, kGenericRead, 0, kFileCreate, kDirectoryFile, handle);
    if (error == 0) close_handle(handle);
    return error;
}

// Windows deletes in two steps: ask, mark the handle delete-on-close, and close it.
int fs_unlink(const char* path) {
    TemporaryOpen open(path, kDeleteAccess, kNonDirectoryFile);
    if (open.error != 0) return open.error;
    Handle* handle = open.handle;
    int error = errno_reply(letter().operations->DeleteFile(handle->name.c_str(), &handle->info));
    if (error == 0) handle->info.DeleteOnClose = 1;
    return error;
}

int fs_rmdir(const char* path) {
    TemporaryOpen open(path, kDeleteAccess, kDirectoryFile);
    if (open.error != 0) return open.error;
    Handle* handle = open.handle;
    handle->info.DeleteOnClose = 1;
    int error = errno_reply(letter().operations->DeleteDirectory(handle->name.c_str(), &handle->info));
    if (error != 0) handle->info.DeleteOnClose = 0;
    return error;
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
    if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
    std::u16string target;
    if (!windows_name(to, target)) return -EINVAL;
    TemporaryOpen open(from, kDeleteAccess);
    if (open.error != 0) return open.error;
    Handle* handle = open.handle;
    DOKAN_BOOL replace = (flags & RENAME_NOREPLACE) != 0 ? 0 : 1;
    return errno_reply(letter().operations->MoveFile(handle->name.c_str(), target.c_str(), replace, &handle->info));
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (Handle* handle = handle_of(fi)) {
        return errno_reply(letter().operations->SetEndOfFile(handle->name.c_str(), size, &handle->info));
    }
    TemporaryOpen open(path, kGenericWrite, kNonDirectoryFile);
    if (open.error != 0) return open.error;
    return errno_reply(letter().operations->SetEndOfFile(open.handle->name.c_str(), size, &open.handle->info));
}

int fs_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
    auto pick = [](const timespec& t, DOKAN_FILETIME& out) -> const DOKAN_FILETIME* {
        if (t.tv_nsec == UTIME_OMIT) return nullptr;
        timespec value = t;
        if (t.tv_nsec == UTIME_NOW) clock_gettime(CLOCK_REALTIME, &value);
        out = to_filetime(from_timespec(value));
        return &out;
    };
    DOKAN_FILETIME accessed{}, written{};
    const DOKAN_FILETIME* a = pick(times[0], accessed);
    const DOKAN_FILETIME* w = pick(times[1], written);
    auto apply = [&](Handle* handle) {
        return errno_reply(letter().operations->SetFileTime(handle->name.c_str(), nullptr, a, w, &handle->info));
    };
    if (Handle* handle = handle_of(fi)) return apply(handle);
    TemporaryOpen open(path, kWriteAttributes);
    return open.error != 0 ? open.error : apply(open.handle);
}

// The write bits of a Linux mode are the READONLY attribute.
int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    auto apply = [&](Handle* handle) {
        DOKAN_HANDLE_FILE_INFORMATION info{};
        int error = errno_reply(letter().operations->GetFileInformation(handle->name.c_str(), &info, &handle->info));
        if (error != 0) return error;
        std::uint32_t bits = info.dwFileAttributes & 0x27;
        if (info.dwFileAttributes & kAttrNormal) bits = 0;
        bits = (mode & 0200) != 0 ? (bits & ~kAttrReadOnly) : (bits | kAttrReadOnly);
        if (bits == 0) bits = kAttrNormal;
        return errno_reply(letter().operations->SetFileAttributes(handle->name.c_str(), bits, &handle->info));
    };
    if (Handle* handle = handle_of(fi)) return apply(handle);
    TemporaryOpen open(path, kWriteAttributes);
    return open.error != 0 ? open.error : apply(open.handle);
}

int fs_chown(const char*, uid_t, gid_t, fuse_file_info*) { return -EPERM; }

int fs_statfs(const char*, struct statvfs* st) {
    LetterFs& fs = letter();
    DOKAN_FILE_INFO info{};
    info.DokanOptions = fs.options;
    std::uint64_t available = 0, total = 0, free = 0;
    int error = errno_reply(fs.operations->GetDiskFreeSpace(&available, &total, &free, &info));
    if (error != 0) return error;
    std::memset(st, 0, sizeof(*st));
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = total / 4096;
    st->f_bfree = free / 4096;
    st->f_bavail = available / 4096;
    st->f_namemax = 255;
    return 0;
}

void* fs_init(fuse_conn_info* conn, fuse_config* config) {
    // Large requests: each one is a guest round trip.
    conn->max_write = kLargestRequest;
    conn->max_read = kLargestRequest;
    conn->max_readahead = kReadAhead;
    // Names, attributes and missing names live as long as in the letter's own caches (1 s);
    // a change made through the letter passes the kernel, which updates what it keeps.
    config->use_ino = 0;
    config->hard_remove = 1;
    // A call on an open file goes by its handle's name, so libfuse need not build its path.
    config->nullpath_ok = 1;
    config->entry_timeout = 1;
    config->attr_timeout = 1;
    config->negative_timeout = 1;
    return fuse_get_context()->private_data;
}

// A mount point as the mount table writes it: white space and "\" as three octal digits.
std::string mount_table_text(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The device number of the file system mounted at dir, from the mount table: a stat of the
// mount point would wait for the file system's first answer.
std::optional<std::string> device_of_mount(const std::string& dir) {
    const std::string escaped = mount_table_text(dir);
    std::ifstream table("/proc/self/mountinfo");
    std::optional<std::string> found;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && point == escaped) found = device;
    }
    return found;  // the last one: a mount over an older one at the same place
}

// The kernel reads ahead no further than its default window (128 KiB) unless told: with a
// window of several requests, sequential reads keep the letter's guest connections busy.
void widen_read_ahead(const std::string& mount_dir) {
    auto device = device_of_mount(mount_dir);
    if (!device) return;
    std::string knob = "/sys/class/bdi/" + *device + "/read_ahead_kb";
    int fd = ::open(knob.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string value = std::to_string(kReadAhead / 1024);
    (void)!::write(fd, value.data(), value.size());
    ::close(fd);
}

// The control folder of the letter's FUSE connection (in the host's control file system, or
// one mounted for this process alone where the host has none), held from the mount on. Its
// abort reaches this connection only: a folder whose connection ended is gone for good.
int open_connection_folder(const std::string& mount_dir) {
    auto device = device_of_mount(mount_dir);
    if (!device) return -1;
    const auto colon = device->find(':');
    unsigned major_number = 0, minor_number = 0;
    if (colon == std::string::npos ||
        std::from_chars(device->data(), device->data() + colon, major_number).ec != std::errc() ||
        std::from_chars(device->data() + colon + 1, device->data() + device->size(), minor_number).ec != std::errc())
        return -1;
    constexpr long kControlMagic = 0x65735543;
    int root = ::open("/sys/fs/fuse/connections", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct statfs info {};
    if (root >= 0 && (::fstatfs(root, &info) != 0 || info.f_type != kControlMagic)) {
        ::close(root);
        root = -1;
    }
    if (root < 0) {
        int context = ::fsopen("fusectl", FSOPEN_CLOEXEC);
        if (context < 0) return -1;
        if (::fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
            root = ::fsmount(context, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
        ::close(context);
        if (root < 0) return -1;
    }
    const std::string name = std::to_string((major_number << 20) | minor_number);
    int folder = ::openat(root, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(root);
    return folder;
}

// Ends the connection should it outlive our mount: a copy of the mount in another user's mount
// namespace keeps it, and the loop would wait for that namespace to end.
void abort_connection(int folder) {
    if (folder < 0) return;
    int fd = ::openat(folder, "abort", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, "1", 1);
    ::close(fd);
}

fuse_operations make_operations() {
    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.release = fs_release;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.fsync = fs_fsync;
    ops.fsyncdir = fs_fsyncdir;
    ops.opendir = fs_opendir;
    ops.releasedir = fs_releasedir;
    ops.readdir = fs_readdir;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    ops.rmdir = fs_rmdir;
    ops.rename = fs_rename;
    ops.truncate = fs_truncate;
    ops.utimens = fs_utimens;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.statfs = fs_statfs;
    return ops;
}

std::filesystem::path host_root() {
    const char* root = std::getenv("KESTRELVANE_HOST_ROOT");
    return root != nullptr && *root != '\0' ? root : "/var/lib/kestrelvane-host";
}

// The volume security descriptor is kept as its SDDL text here; a Unix user is the SID
// S-1-22-1-<uid>. Only that user (and root) may reach the letter.
uid_t owner_of(const DOKAN_OPTIONS& options) {
    std::string_view sddl(options.VolumeSecurityDescriptor,
                          strnlen(options.VolumeSecurityDescriptor,
                                  std::min<std::size_t>(options.VolumeSecurityDescriptorLength,
                                                        sizeof(options.VolumeSecurityDescriptor))));
    constexpr std::string_view prefix = "S-1-22-1-";
    std::size_t at = sddl.find(prefix);
    if (at == std::string_view::npos) return 0;
    return static_cast<uid_t>(std::strtoul(std::string(sddl.substr(at + prefix.size())).c_str(), nullptr, 10));
}

// The inode of the socket at the other end of unix socket `inode`, from the kernel's socket
// diagnostics.
std::optional<ino_t> unix_peer(ino_t inode) {
    int link = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (link < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    message.request.udiag_ino = static_cast<std::uint32_t>(inode);
    message.request.udiag_show = UDIAG_SHOW_PEER;
    message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0u;
    std::optional<ino_t> peer;
    char reply[1024];
    if (::send(link, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
        ssize_t got = ::recv(link, reply, sizeof reply, 0);
        // The reply: a header, the socket's record, then attributes (type, length, value), each
        // aligned to 4 bytes.
        nlmsghdr header{};
        if (got >= static_cast<ssize_t>(sizeof header)) std::memcpy(&header, reply, sizeof header);
        const std::size_t record_end = NLMSG_HDRLEN + sizeof(unix_diag_msg);
        if (got > 0 && header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len <= static_cast<std::size_t>(got) &&
            header.nlmsg_len >= record_end) {
            std::size_t at = (record_end + 3) & ~std::size_t{3};
            while (at + sizeof(rtattr) <= header.nlmsg_len) {
                rtattr attribute{};
                std::memcpy(&attribute, reply + at, sizeof attribute);
                if (attribute.rta_len < sizeof attribute || at + attribute.rta_len > header.nlmsg_len) break;
                if (attribute.rta_type == UNIX_DIAG_PEER && attribute.rta_len >= sizeof attribute + 4) {
                    std::uint32_t value = 0;
                    std::memcpy(&value, reply + at + ((sizeof attribute + 3) & ~std::size_t{3}), sizeof value);
                    peer = value;
                }
                at += (attribute.rta_len + 3u) & ~3u;
            }
        }
    }
    ::close(link);
    return peer;
}

// Plain reads: a process that exits while its /proc file is read fails the read (ESRCH), which a
// stream would throw out of the caller.
std::string file_text_of(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            text.clear();
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The inode of the socket a /proc/<pid>/fd link names ("socket:[N]"), none for anything else.
std::optional<ino_t> socket_inode(const std::filesystem::path& link) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(link, ec).string();
    if (ec || !target.starts_with("socket:[") || !target.ends_with("]")) return std::nullopt;
    ino_t inode = 0;
    if (std::from_chars(target.data() + 8, target.data() + target.size() - 1, inode).ec != std::errc()) return std::nullopt;
    return inode;
}

// The auto_unmount helper of `mount_dir` (a fusermount3 process named with it) and our end of
// its socket, which libfuse keeps open without telling: the helper waits until it closes.
std::pair<pid_t, int> unmount_helper_of(const std::string& mount_dir) {
    // Our sockets, by the inode of their other end.
    std::map<ino_t, int> ours;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        int fd = -1;
        const std::string name = it->path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
        // From the link, never fstat: a file on a file system that stopped answering would wait.
        if (auto inode = socket_inode(it->path()); inode && *inode != 0)
            if (auto peer = unix_peer(*inode)) ours[*peer] = fd;
    }
    const std::string wanted = std::string(1, '\0') + mount_dir + std::string(1, '\0');
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        pid_t pid = 0;
        const std::string name = it->path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
        // The name first: reading another process's command line waits on its memory, which a
        // process stuck on a file system that stopped answering may hold.
        if (file_text_of("/proc/" + name + "/comm") != "fusermount3\n") continue;
        const std::string cmdline = file_text_of("/proc/" + name + "/cmdline") + '\0';
        if (cmdline.find(wanted) == std::string::npos) continue;
        std::error_code fd_ec;
        for (auto fd = std::filesystem::directory_iterator("/proc/" + name + "/fd", fd_ec);
             !fd_ec && fd != std::filesystem::directory_iterator(); fd.increment(fd_ec)) {
            auto inode = socket_inode(fd->path());
            if (!inode) continue;
            if (auto mine = ours.find(*inode); mine != ours.end()) return {pid, mine->second};
        }
    }
    return {-1, -1};
}

// Closing our end tells the helper the letter is gone; it exits (and is reaped) before the
// folder can be mounted again.
void end_unmount_helper(LetterFs& fs) {
    if (fs.helper_socket >= 0) ::close(fs.helper_socket);
    fs.helper_socket = -1;
    if (fs.unmount_helper <= 0) return;
    // Reaped when it is our child; gone from the process table otherwise.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t reaped = ::waitpid(fs.unmount_helper, nullptr, WNOHANG);
        if (reaped == fs.unmount_helper || (reaped < 0 && ::kill(fs.unmount_helper, 0) != 0)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fs.unmount_helper = -1;
}

constexpr int kMountError = -5;
constexpr int kDriveLetterError = -2;

// Read from the mount table alone: asking the folder itself would wait on a letter whose
// server stopped answering.
bool something_mounted_at(const std::string& dir) { return device_of_mount(dir).has_value(); }

// The letter's lock, taken at once or not at all; -1 when another file system holds the letter
// (of this or another process: the rescue engine and the disk engine choose their letters
// apart) or is still mounted there (one whose process died, not yet unmounted by its helper).
// Only root may open the lock, so no user can hold a letter.
int lock_letter(const std::filesystem::path& drives, char letter) {
    const std::filesystem::path path = drives / (std::string(".") + letter + ".lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(drives, ec);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ec ||
        something_mounted_at((canonical / std::string(1, letter)).string())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void unlock_letter(LetterFs& fs) {
    if (fs.letter_lock >= 0) ::close(fs.letter_lock);
    fs.letter_lock = -1;
}

}  // namespace

int start_letter_fs(LetterFs& fs) {
    std::string mount_point = qvproto::utf8_from_utf16(fs.options->MountPoint);
    if (mount_point.size() < 1 || mount_point[0] < 'A' || mount_point[0] > 'Z' ||
        (mount_point.size() > 1 && mount_point.substr(1) != ":" && mount_point.substr(1) != ":\\")) {
        return kDriveLetterError;
    }
    std::filesystem::path dir = host_root() / "drives" / std::string(1, mount_point[0]);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    chmod(dir.parent_path().c_str(), 0755);
    fs.mount_dir = dir.string();
    // As Dokany refuses a mount point that is in use.
    fs.letter_lock = lock_letter(dir.parent_path(), mount_point[0]);
    if (fs.letter_lock < 0) return kMountError;
    fs.owner = owner_of(*fs.options);
    fs.read_only = (fs.options->Options & DOKAN_OPTION_WRITE_PROTECT) != 0;

    // The mount goes when this process dies (auto_unmount), so a crash leaves no stale letter.
    std::string options = "allow_other,default_permissions,auto_unmount,fsname=kestrelvane,subtype=letter,max_read=" +
                          std::to_string(kLargestRequest);
    std::vector<const char*> argv = {"dokan2", "-o", options.c_str()};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
    static const fuse_operations operations = make_operations();
    fs.fuse = fuse_new(&args, &operations, sizeof(operations), &fs);
    fuse_opt_free_args(&args);
    if (fs.fuse == nullptr) {
        unlock_letter(fs);
        return kMountError;
    }
    if (fuse_mount(fs.fuse, fs.mount_dir.c_str()) != 0) {
        fuse_destroy(fs.fuse);
        fs.fuse = nullptr;
        unlock_letter(fs);
        return kMountError;
    }
    widen_read_ahead(fs.mount_dir);
    fs.connection_folder = open_connection_folder(fs.mount_dir);
    std::tie(fs.unmount_helper, fs.helper_socket) = unmount_helper_of(fs.mount_dir);
    fs.loop = std::thread([&fs] {
        fuse_loop_config config{};
        config.clone_fd = 0;
        config.max_idle_threads = 16;
        fuse_loop_mt(fs.fuse, &config);
        fs.loop_done = true;
        // Unmounted from outside (the user ejected it): tell the file system.
        if (!fs.closing.load() && fs.operations->Unmounted != nullptr) {
            DOKAN_FILE_INFO info{};
            info.DokanOptions = fs.options;
            fs.operations->Unmounted(&info);
        }
    });
    if (fs.operations->Mounted != nullptr) {
        DOKAN_FILE_INFO info{};
        info.DokanOptions = fs.options;
        std::u16string point = qvproto::utf16_from_utf8(mount_point);
        fs.operations->Mounted(point.c_str(), &info);
    }
    return 0;
}

void stop_letter_fs(LetterFs& fs) {
    fs.closing = true;
    fuse_exit(fs.fuse);
    // A program holding a file keeps the mount busy: give it 2 s, then cut the connection (a
    // forced unmount aborts it, so no caller waits on a file system that no longer answers).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool busy = umount2(fs.mount_dir.c_str(), 0) != 0 && errno == EBUSY;
    while (busy && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        busy = umount2(fs.mount_dir.c_str(), 0) != 0 && errno == EBUSY;
    }
    if (busy) {
        umount2(fs.mount_dir.c_str(), MNT_FORCE);
        umount2(fs.mount_dir.c_str(), MNT_DETACH);  // what a held file still keeps mounted
    }
    abort_connection(fs.connection_folder);
    if (fs.connection_folder >= 0) ::close(fs.connection_folder);
    fs.connection_folder = -1;
    fuse_unmount(fs.fuse);
    fs.loop.join();
    fuse_destroy(fs.fuse);
    fs.fuse = nullptr;
    end_unmount_helper(fs);
    // Files still held when the connection was cut were never released by the kernel.
    std::set<Handle*> left;
    {
        std::lock_guard guard(fs.handles_lock);
        left.swap(fs.handles);
    }
    for (Handle* handle : left) close_handle_of(fs, handle);
    // Only now is the folder free for another file system.
    unlock_letter(fs);
}

int remove_dead_letters() {
    std::error_code ec;
    const std::filesystem::path drives = std::filesystem::weakly_canonical(host_root() / "drives", ec);
    if (ec) return 0;
    std::vector<std::string> letters;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 12, "fuse.letter ") != 0) continue;
        std::filesystem::path at(point);
        if (at.parent_path() != drives || at.filename().string().size() != 1) continue;
        letters.push_back(point);
    }
    // A letter whose lock no process holds has no server: its engine died. Judged by the lock
    // alone, never by asking the folder, which a live letter on a silent disk would hold.
    int removed = 0;
    for (const std::string& point : letters) {
        const char letter = point.back();
        const std::filesystem::path lock = drives / (std::string(".") + letter + ".lock");
        const int fd = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            const int folder = open_connection_folder(point);
            abort_connection(folder);
            if (folder >= 0) ::close(folder);
            removed += ::umount2(point.c_str(), MNT_DETACH) == 0 ? 1 : 0;
        }
        ::close(fd);
    }
    return removed;
}

}  // namespace dokan
