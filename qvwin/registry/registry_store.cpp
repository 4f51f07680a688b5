/*
 * Keeps a registry hive as folders on disk, one per key, with the key's values in a single file
 * inside. A hive has two trees, persistent and volatile, and a key sits at the same relative path
 * in whichever one holds it. An operation checks and encodes the key path, takes the store lock,
 * finds the key, and then loads its values; a change writes the whole value file anew under the
 * exclusive lock. The lock has to be held from the lookup to the last write, or two writers could
 * lose each other's changes.
 */
#include "qvwin/registry/registry_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "qvproto/try.hpp"
#include "qvwin/base/fd.hpp"
#include "qvwin/base/host_paths.hpp"
#include "qvwin/base/utf8_text.hpp"
#include "qvwin/base/win_error.hpp"

namespace qvwin {
namespace fs = std::filesystem;

namespace {

// A folder is a key only when it holds this file. Encoded key names never begin with a dot, so no
// subkey's folder can collide with it or with the temporary file.
constexpr std::string_view kKeyFile = ".key";
constexpr std::string_view kKeyFileTemp = ".key.tmp";
// First line of a value file. After it, each value is a line "type name-length data-length", then
// the name and data bytes and a newline.
constexpr std::string_view kFormatLine = "KVREG1\n";
constexpr std::size_t kMaxKeyNameLength = 255;

std::unexpected<std::uint32_t> fail(std::uint32_t code) { return std::unexpected(code); }
std::unexpected<std::uint32_t> fail_errno(int err) { return fail(win_error_from_errno(err)); }

// Everyone reads the store; only root changes it. The modes are set whatever the umask, so a
// writer with a strict or an open umask leaves the same tree.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// Creates each missing level from the top down. Only levels made here get their mode set; one that
// exists is left as it is. EEXIST is normal, since the upper levels are usually there.
std::expected<void, std::uint32_t> create_store_folders(const fs::path& folder) {
    fs::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), kFolderMode) == 0) {
            if (::chmod(prefix.c_str(), kFolderMode) != 0) return fail_errno(errno);
        } else if (errno != EEXIST) {
            return fail_errno(errno);
        }
    }
    return {};
}

// Folds A to Z only, whatever the locale; letters outside ASCII that differ in case stay different
// names.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// One key name as a folder name: letter case folded; '%', '/', NUL and a leading dot
// escaped so that no key name can leave its parent's folder.
std::string encode_component(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // The name ".." becomes "%2E.", so neither "." nor ".." can come out. Escaping '%' itself
        // keeps names apart: a key really called "%2E" becomes "%252e".
        if (c == '%' || c == '/' || c == '\0' || (i == 0 && c == '.')) {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
            out.push_back(ascii_lower(c));
        }
    }
    return out;
}

// Turns Software\Foo into software/foo. An empty path gives an empty result, which stands for the
// hive's root. A leading, trailing or doubled backslash leaves an empty name and is refused, as is
// a name over 255 UTF-16 units.
std::expected<fs::path, std::uint32_t> relative_key_path(std::string_view path) {
    fs::path rel;
    if (path.empty()) return rel;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('\\', start);
        std::string_view name = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (name.empty() || utf16_length(name) > kMaxKeyNameLength)
            return fail(kErrorInvalidParameter);
        rel /= encode_component(name);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return rel;
}

// Any failure of stat counts as "not a key", a missing folder included.
bool is_key_folder(const fs::path& folder) {
    struct stat st {};
    return ::stat((folder / kKeyFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<std::string, std::uint32_t> read_whole(const fs::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_errno(errno);
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno(errno);
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Reads the decimal digits up to `end` and moves `text` past it. An empty field, a stray character
// or a number too big for 64 bits fails, and `text` then stays where it was.
bool read_number(std::string_view& text, char end, std::uint64_t& value) {
    std::size_t stop = text.find(end);
    if (stop == std::string_view::npos) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + stop, value);
    if (ec != std::errc() || p != text.data() + stop) return false;
    text.remove_prefix(stop + 1);
    return true;
}

// An empty file means a key without values. Otherwise one bad record fails the whole load with
// kErrorBadDb, so no partial list is returned that a later save would make permanent.
std::expected<std::vector<RegistryValue>, std::uint32_t> load_values(const fs::path& folder) {
    auto whole = read_whole(folder / kKeyFile);
    KV_TRY(whole);
    std::string_view text = *whole;
    std::vector<RegistryValue> values;
    if (text.empty()) return values;
    if (!text.starts_with(kFormatLine)) return fail(kErrorBadDb);
    text.remove_prefix(kFormatLine.size());
    while (!text.empty()) {
        std::uint64_t type = 0, name_len = 0, data_len = 0;
        // The order of these tests matters: each subtraction comes after the test that keeps it
        // from wrapping below zero. For "1 4 3", then "Name", "hi" with its NUL, and a newline, 8
        // bytes remain after the header line: 4 for the name, 3 for the data, and the newline at
        // index 7. As lengths set the bounds, names and data may themselves contain spaces,
        // newlines or NULs.
        if (!read_number(text, ' ', type) || !read_number(text, ' ', name_len) ||
            !read_number(text, '\n', data_len) || type > 0xFFFFFFFF ||
            name_len > text.size() || data_len > text.size() - name_len ||
            text.size() - name_len - data_len < 1 || text[name_len + data_len] != '\n')
            return fail(kErrorBadDb);
        RegistryValue v;
        v.type = static_cast<std::uint32_t>(type);
        v.name.assign(text.substr(0, name_len));
        v.data.assign(text.substr(name_len, data_len));
        values.push_back(std::move(v));
        text.remove_prefix(name_len + data_len + 1);
    }
    return values;
}

// Replaces the key's file whole, so a reader sees the old or the new values, never a mix.
std::expected<void, std::uint32_t> save_values(const fs::path& folder,
                                               const std::vector<RegistryValue>& values,
                                               bool durable) {
    std::string text(kFormatLine);
    for (const auto& v : values) {
        text += fmt::format("{} {} {}\n", v.type, v.name.size(), v.data.size());
        text += v.name;
        text += v.data;
        text.push_back('\n');
    }
    // The temporary file is in the same folder, so the rename stays within one file system. One
    // fixed name is enough because writers hold the exclusive lock, and O_TRUNC clears what an
    // interrupted save left.
    fs::path temp = folder / kKeyFileTemp;
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    if (!fd || ::fchmod(fd.get(), kFileMode) != 0) {
        // errno is kept first because unlink may overwrite it.
        int err = errno;
        if (fd) ::unlink(temp.c_str());
        return fail_errno(err);
    }
    std::size_t done = 0;
    // write may take only part of the text, so the loop goes on from what was done.
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::unlink(temp.c_str());
            return fail_errno(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // For a durable save the data must reach the disk before the rename; otherwise a power loss
    // could leave the final name on an incomplete file. Volatile keys skip this cost.
    if (durable && ::fsync(fd.get()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail_errno(err);
    }
    fd.reset();
    if (::rename(temp.c_str(), (folder / kKeyFile).c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail_errno(err);
    }
    return {};
}

// The store-wide lock: shared for reading, exclusive for changes.
class StoreLock {
public:
    // Waits without a time limit for the lock. Only a writer creates the lock file and its
    // folders; a reader opens it read-only, so it needs no write access to the store.
    static std::expected<StoreLock, std::uint32_t> take(const fs::path& file, bool exclusive) {
        if (exclusive) KV_TRY(create_store_folders(file.parent_path()));
        Fd fd(::open(file.c_str(), (exclusive ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, kFileMode));
        if (!fd) {
            // A reader finds no lock file before the first change; files are replaced whole anyway.
            if (!exclusive) return StoreLock(Fd());
            return fail_errno(errno);
        }
        if (exclusive && ::fchmod(fd.get(), kFileMode) != 0) return fail_errno(errno);
        // A signal can interrupt the wait, which is then started again.
        while (::flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) return fail_errno(errno);
        }
        return StoreLock(std::move(fd));
    }

private:
    explicit StoreLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;  // closing it releases the lock
};

}  // namespace

// Only keeps the paths; nothing on disk is touched until an operation runs.
RegistryStore::RegistryStore(fs::path persistent_root, fs::path volatile_root, fs::path lock_file)
    : persistent_root_(std::move(persistent_root)),
      volatile_root_(std::move(volatile_root)),
      lock_file_(std::move(lock_file)) {}

// Both hives use the same lock file, so a change in one holds up readers and writers of the other.
RegistryStore RegistryStore::hklm() {
    fs::path h = host_root();
    return RegistryStore(h / "registry" / "HKLM", h / "run" / "registry" / "HKLM",
                         h / "registry" / ".lock");
}

RegistryStore RegistryStore::hkcu() {
    fs::path h = host_root();
    std::string user = host_user_name();
    return RegistryStore(h / "registry" / "HKCU" / user, h / "run" / "registry" / "HKCU" / user,
                         h / "registry" / ".lock");
}

namespace {

// Where a key was found. The volatile flag also decides whether later saves are flushed to disk.
struct Located {
    fs::path folder;
    bool is_volatile = false;
};

// The persistent tree is asked first and wins if both hold the key. The root is reported even when
// it has no value file or folder yet, so callers that load values check for the file again.
std::optional<Located> locate(const fs::path& persistent_root, const fs::path& volatile_root,
                              const fs::path& rel) {
    if (is_key_folder(persistent_root / rel)) return Located{persistent_root / rel, false};
    if (is_key_folder(volatile_root / rel)) return Located{volatile_root / rel, true};
    if (rel.empty()) return Located{persistent_root, false};  // the hive's root always exists
    return std::nullopt;
}

// A key looked up under the store lock, which stays held while this lives.
struct LockedKey {
    StoreLock lock;
    // Empty when neither tree has the key; each caller decides whether that is an error.
    std::optional<Located> found;
};

std::expected<LockedKey, std::uint32_t> lock_and_locate(const fs::path& persistent_root,
                                                        const fs::path& volatile_root,
                                                        const fs::path& lock_file,
                                                        std::string_view path, bool exclusive) {
    // Checked before the lock is taken, so a malformed path fails without creating the lock file
    // or waiting for it.
    auto rel = relative_key_path(path);
    KV_TRY(rel);
    auto lock = StoreLock::take(lock_file, exclusive);
    KV_TRY(lock);
    return LockedKey{std::move(*lock), locate(persistent_root, volatile_root, *rel)};
}

}  // namespace

// Walks the path from the top and makes each missing level, leaving those that exist alone. If A
// is persistent and A\B\C is asked for as volatile, B and C are made in the volatile tree while A
// stays put; a persistent A\B\D is then refused. A key that exists already is a success, even if
// its kind differs from the one asked for. Levels made before a failure remain.
std::expected<void, std::uint32_t> RegistryStore::create_key(std::string_view path,
                                                             bool is_volatile) {
    auto rel = relative_key_path(path);
    KV_TRY(rel);
    auto lock = StoreLock::take(lock_file_, true);
    KV_TRY(lock);
    fs::path prefix;
    // Once a volatile level is met this stays set, so nothing persistent is created beneath it.
    bool parent_volatile = false;
    for (const auto& part : *rel) {
        prefix /= part;
        if (is_key_folder(persistent_root_ / prefix)) continue;
        if (is_key_folder(volatile_root_ / prefix)) {
            parent_volatile = true;
            continue;
        }
        if (parent_volatile && !is_volatile) return fail(kErrorChildMustBeVolatile);
        bool make_volatile = is_volatile || parent_volatile;
        fs::path folder = (make_volatile ? volatile_root_ : persistent_root_) / prefix;
        if (auto made = create_store_folders(folder); !made) return made;
        // Writing an empty value file is what turns the folder into a key; until then lookups
        // don't see it.
        auto saved = save_values(folder, {}, !make_volatile);
        if (!saved) return saved;
        parent_volatile = make_volatile;
    }
    return {};
}

// An empty path names the root, which exists even in a store nobody has written to.
std::expected<bool, std::uint32_t> RegistryStore::key_exists(std::string_view path) const {
    auto key = lock_and_locate(persistent_root_, volatile_root_, lock_file_, path, false);
    KV_TRY(key);
    return key->found.has_value();
}

std::expected<bool, std::uint32_t> RegistryStore::key_is_volatile(std::string_view path) const {
    auto key = lock_and_locate(persistent_root_, volatile_root_, lock_file_, path, false);
    KV_TRY(key);
    auto& found = key->found;
    if (!found) return fail(kErrorFileNotFound);
    return found->is_volatile;
}

// Reads, changes and saves the values under one exclusive lock, so two writers to the same key
// don't undo each other. It creates no keys: a missing one is kErrorFileNotFound.
std::expected<void, std::uint32_t> RegistryStore::set_value(std::string_view path,
                                                            const RegistryValue& value) {
    auto key = lock_and_locate(persistent_root_, volatile_root_, lock_file_, path, true);
    KV_TRY(key);
    auto& found = key->found;
    if (!found) return fail(kErrorFileNotFound);
    std::vector<RegistryValue> values;
    // Only the root can be found without its value file. Its folder is then made, and the save
    // below writes its first values.
    if (is_key_folder(found->folder)) {
        auto loaded = load_values(found->folder);
        KV_TRY(loaded);
        values = std::move(*loaded);
    } else if (auto made = create_store_folders(found->folder); !made) {
        return made;
    }
    bool replaced = false;
    for (auto& v : values) {
        // A replaced value keeps its place and the spelling of its name: setting "path" over
        // "Path" leaves "Path" with the new data.
        if (names_equal(v.name, value.name)) {
            v.type = value.type;
            v.data = value.data;
            replaced = true;
            break;
        }
    }
    if (!replaced) values.push_back(value);
    return save_values(found->folder, values, !found->is_volatile);
}

std::expected<RegistryValue, std::uint32_t> RegistryStore::get_value(std::string_view path,
                                                                     std::string_view name) const {
    // The lock is already released when the search runs; it works on a copy of the values, which a
    // later change does not touch.
    auto all = values(path);
    KV_TRY(all);
    for (auto& v : *all) {
        if (names_equal(v.name, name)) return std::move(v);
    }
    return fail(kErrorFileNotFound);
}

std::expected<std::vector<RegistryValue>, std::uint32_t> RegistryStore::values(
    std::string_view path) const {
    auto key = lock_and_locate(persistent_root_, volatile_root_, lock_file_, path, false);
    KV_TRY(key);
    auto& found = key->found;
    if (!found) return fail(kErrorFileNotFound);
    // The root before its first value has an empty list, not an error.
    if (!is_key_folder(found->folder)) return std::vector<RegistryValue>{};
    return load_values(found->folder);
}

std::expected<void, std::uint32_t> RegistryStore::delete_value(std::string_view path,
                                                               std::string_view name) {
    auto key = lock_and_locate(persistent_root_, volatile_root_, lock_file_, path, true);
    KV_TRY(key);
    auto& found = key->found;
    if (!found || !is_key_folder(found->folder)) return fail(kErrorFileNotFound);
    auto values = load_values(found->folder);
    KV_TRY(values);
    for (auto it = values->begin(); it != values->end(); ++it) {
        if (names_equal(it->name, name)) {
            values->erase(it);
            // Returns straight after the erase, which makes the iterator invalid. When no name
            // matches, the file is not rewritten.
            return save_values(found->folder, *values, !found->is_volatile);
        }
    }
    return fail(kErrorFileNotFound);
}

// Subkeys are folders inside the key's own folder, so removing that folder takes them along.
std::expected<void, std::uint32_t> RegistryStore::delete_tree(std::string_view path) {
    auto rel = relative_key_path(path);
    KV_TRY(rel);
    if (rel->empty()) return fail(kErrorAccessDenied);  // the hive itself stays
    auto lock = StoreLock::take(lock_file_, true);
    KV_TRY(lock);
    if (!locate(persistent_root_, volatile_root_, *rel)) return fail(kErrorFileNotFound);
    // A persistent key may have volatile subkeys: both trees hold parts of it.
    for (const auto& root : {persistent_root_, volatile_root_}) {
        std::error_code ec;
        // A tree without this path is no error for remove_all. A failure in the persistent tree
        // returns before the volatile one is reached, and what was removed by then stays removed.
        fs::remove_all(root / *rel, ec);
        if (ec) return fail_errno(ec.value());
    }
    return {};
}

}  // namespace qvwin
