#include "apps/common/export/export_earlier_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>

#include "apps/common/export/export_target.hpp"
#include "qvwin/base/fd.hpp"

namespace apps {
namespace {

constexpr std::size_t kHashBufferBytes = 1048576;

struct OpenedCopy {
    qvwin::Fd fd;
    struct stat st {};
};

// The regular file at the record's name; none when nothing is there, and the file descriptor
// empty when something else is.
std::optional<OpenedCopy> open_copy(const std::filesystem::path& target, const ExportRecord& r) {
    auto path = local_path_in_target(target, r.local_path);
    if (!path) return OpenedCopy{};
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return OpenedCopy{};
    }
    if (!S_ISREG(st.st_mode)) return OpenedCopy{};
    OpenedCopy copy{qvwin::Fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), {}};
    if (copy.fd && ::fstat(copy.fd.get(), &copy.st) != 0) copy.fd = qvwin::Fd();
    return copy;
}

std::optional<Sha256State> hash_prefix(int fd, std::uint64_t length) {
    Sha256State state;
    auto read = read_target_prefix(fd, length, kHashBufferBytes, [&](auto b) { state.update(b); });
    if (!read || *read != length) return std::nullopt;
    return state;
}

bool mtime_matches(const struct stat& st, const ExportRecord& r) {
    return !r.mtime || *r.mtime < 0 || st.st_mtim.tv_sec == *r.mtime;
}

}  // namespace

std::string partial_digest(Sha256State bytes, std::span<const ByteRange> bad_ranges) {
    for (const ByteRange& range : bad_ranges) {
        std::string text = fmt::format("{}+{};", range.offset, range.length);
        bytes.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    return lower_hex(sha256_finish(std::move(bytes)));
}

CopyAtName judge_copy_at_name(const std::filesystem::path& target, const ExportRecord& r) {
    auto copy = open_copy(target, r);
    if (!copy) return CopyAtName::Absent;
    if (!copy->fd) return CopyAtName::Foreign;
    const auto size = static_cast<std::uint64_t>(copy->st.st_size);
    // The journaled progress must be what the file begins with.
    bool prefix_holds = r.bytes_copied == 0 && !r.partial_sha256;
    if (r.partial_sha256 && r.bytes_copied <= size) {
        auto state = hash_prefix(copy->fd.get(), r.bytes_copied);
        prefix_holds =
            state && partial_digest(std::move(*state), r.bad_ranges) == *r.partial_sha256;
    }
    if (!prefix_holds) return CopyAtName::Foreign;
    if (!r.replaces_earlier_copy && size == r.size && mtime_matches(copy->st, r))
        return CopyAtName::Verified;
    if (r.bytes_copied > 0) return CopyAtName::Unfinished;
    return CopyAtName::Foreign;
}

void remove_unfinished_copy(const std::filesystem::path& target, const ExportRecord& r) {
    if (!r.partial_sha256 || r.local_path.empty()) return;
    ExportRecord partial = r;
    partial.local_path = partial_copy_path(r.local_path);
    auto copy = open_copy(target, partial);
    if (!copy || !copy->fd || static_cast<std::uint64_t>(copy->st.st_size) < r.bytes_copied) return;
    auto state = hash_prefix(copy->fd.get(), r.bytes_copied);
    if (state && partial_digest(std::move(*state), r.bad_ranges) == *r.partial_sha256)
        ::unlink((target / partial.local_path).c_str());
}

bool finished_copy_holds(const std::filesystem::path& target, const ExportRecord& r) {
    auto copy = open_copy(target, r);
    if (!copy || !copy->fd || static_cast<std::uint64_t>(copy->st.st_size) != r.bytes_copied)
        return false;
    // A mismatched copy differs from its digest by definition.
    if (r.status == ExportStatus::VerifyMismatch) return true;
    auto state = hash_prefix(copy->fd.get(), r.bytes_copied);
    return state && r.sha256 && lower_hex(sha256_finish(std::move(*state))) == *r.sha256;
}

}  // namespace apps
