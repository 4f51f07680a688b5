/*
 * Proves from length and SHA-256 what lies on the disk for an export record, at its own name or at
 * its unfinished-copy name. open_copy hands out a descriptor for regular files only, and
 * hash_prefix reads it in pieces so that a Stop can end the read. judge_copy_at_name tries the
 * digest written down before the rename, then the source's digest, then the journaled progress; a
 * file that none of them proves is Foreign. Removing a leftover uses the same progress digest as
 * that last proof.
 */
#include "apps/common/export/export_earlier_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "apps/common/export/export_target.hpp"
#include "qvwin/base/fd.hpp"

namespace apps {
namespace {

// Also the longest stretch between two calls of the caller's callback: a file of 2.5 MiB read in
// full pieces is reported three times.
constexpr std::size_t kHashBufferBytes = 1048576;

// The stat is taken from the open descriptor, so size and link count belong to the file that gets
// hashed. It means nothing while the descriptor is empty.
struct OpenedCopy {
    qvwin::Fd fd;
    struct stat st {};
};

// The regular file at a local path; none when nothing is there, and the file descriptor empty
// when something else is.
std::optional<OpenedCopy> open_copy(const std::filesystem::path& target,
                                    const std::string& local_path) {
    auto path = local_path_in_target(target, local_path);
    if (!path) return OpenedCopy{};
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
        // Only a missing name counts as free. After another error, such as a folder that may not
        // be searched, the name is treated as taken.
        if (errno == ENOENT) return std::nullopt;
        return OpenedCopy{};
    }
    // Checked before the open, because opening a pipe for reading would wait for a writer.
    if (!S_ISREG(st.st_mode)) return OpenedCopy{};
    OpenedCopy copy{qvwin::Fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), {}};
    if (copy.fd && ::fstat(copy.fd.get(), &copy.st) != 0) copy.fd = qvwin::Fd();
    return copy;
}

// Short covers a read error as well as an early end of the file; either way the bytes prove
// nothing.
enum class Hashed { Done, Short, Stopped };

// The digest state of the first `length` bytes, telling `heard` of each piece.
Hashed hash_prefix(int fd, std::uint64_t length, const CheckHeard& heard, Sha256State& state) {
    std::vector<std::uint8_t> buffer(kHashBufferBytes);
    std::uint64_t done = 0;
    while (done < length) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer.size()));
        // Reading at an explicit offset leaves the descriptor's position alone, so one descriptor
        // can be hashed whole and then again by its prefix.
        ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Hashed::Short;
        state.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        done += static_cast<std::uint64_t>(n);
        // A Stop heard with the last piece is ignored here, since the digest is already complete.
        // An empty callback never stops the read.
        if (heard && !heard(static_cast<std::uint64_t>(n)) && done < length) return Hashed::Stopped;
    }
    return Hashed::Done;
}

// Whole-file digest; none when the file is shorter than it said, or Stop came first.
struct WholeDigest {
    Hashed result = Hashed::Short;
    std::string digest;
};

// The digest stays empty unless the result is Done, so callers look at the result before they
// compare.
WholeDigest whole_digest(int fd, std::uint64_t size, const CheckHeard& heard) {
    Sha256State state;
    WholeDigest out;
    out.result = hash_prefix(fd, size, heard, state);
    if (out.result == Hashed::Done) out.digest = lower_hex(sha256_finish(std::move(state)));
    return out;
}

// The named record's copy still under its unfinished-copy name (the run ended between writing
// the record down and the rename): it takes its name now.
bool name_proven_partial(const std::filesystem::path& target, const ExportRecord& named,
                         const CheckHeard& heard) {
    const std::string partial = partial_copy_path(named.local_path);
    auto copy = open_copy(target, partial);
    // The cheap tests come first: one name only, and exactly the recorded length, before the file
    // is read through.
    if (!copy || !copy->fd || copy->st.st_nlink != 1 ||
        static_cast<std::uint64_t>(copy->st.st_size) != named.bytes_copied)
        return false;
    // A Stop also ends in false here, so the caller reports the name as Absent and the file keeps
    // its unfinished name.
    WholeDigest held = whole_digest(copy->fd.get(), named.bytes_copied, heard);
    if (held.result != Hashed::Done || held.digest != named.sha256) return false;
    return rename_in_target(target / partial, target / named.local_path, false).has_value();
}

}  // namespace

// A range at offset 4096 of length 512 adds the text "4096+512;" after the copy's bytes. The same
// bytes with a different list of ranges therefore give another digest.
std::string partial_digest(Sha256State bytes, std::span<const ByteRange> bad_ranges) {
    for (const ByteRange& range : bad_ranges) {
        std::string text = fmt::format("{}+{};", range.offset, range.length);
        bytes.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    return lower_hex(sha256_finish(std::move(bytes)));
}

CopyJudgement judge_copy_at_name(const std::filesystem::path& target, const ExportRecord& r,
                                 const ExportRecord* named, const SourceDigest& source_digest,
                                 const CheckHeard& heard) {
    // A record for another local path or without a digest proves nothing here. Past this line a
    // non-null pointer has a digest, which the comparisons below rely on.
    if (named && (named->local_path != r.local_path || !named->sha256)) named = nullptr;
    auto copy = open_copy(target, r.local_path);
    if (!copy) {
        if (named && name_proven_partial(target, *named, heard))
            return {CopyAtName::Verified, *named};
        return {};
    }
    if (!copy->fd) return {CopyAtName::Foreign, {}};
    const auto size = static_cast<std::uint64_t>(copy->st.st_size);
    // A record that replaces an earlier copy skips both whole-file proofs; only its journaled
    // progress can still claim the file.
    if (!r.replaces_earlier_copy) {
        // Proof by the digest written down before the rename, else by the source's own.
        std::optional<WholeDigest> held;
        if (named && size == named->bytes_copied) {
            held = whole_digest(copy->fd.get(), size, heard);
            if (held->result == Hashed::Stopped) return {CopyAtName::Unchecked, {}};
            if (held->result == Hashed::Done && held->digest == *named->sha256)
                return {CopyAtName::Verified, *named};
        }
        if (size == r.size && source_digest) {
            // The digest from the failed comparison above covers the same whole file, so it is
            // reused instead of reading the file twice.
            if (!held) held = whole_digest(copy->fd.get(), size, heard);
            if (held->result == Hashed::Stopped) return {CopyAtName::Unchecked, {}};
            // The source is asked only once the local file has been hashed to its end.
            std::optional<std::string> source =
                held->result == Hashed::Done ? source_digest() : std::nullopt;
            if (source && *source == held->digest) {
                // Progress fields are reset to those of a whole, clean copy, because the journal
                // check accepts Copied only with all bytes and no bad ranges.
                ExportRecord proven = r;
                proven.status = ExportStatus::Copied;
                proven.bytes_copied = size;
                proven.bad_ranges.clear();
                proven.sha256 = held->digest;
                proven.partial_sha256.reset();
                proven.message.reset();
                proven.reason = FailureReason::None;
                return {CopyAtName::Verified, std::move(proven)};
            }
        }
    }
    // The journaled progress must be what the file begins with.
    if (r.partial_sha256 && r.bytes_copied > 0 && r.bytes_copied <= size) {
        Sha256State state;
        Hashed prefix = hash_prefix(copy->fd.get(), r.bytes_copied, heard, state);
        if (prefix == Hashed::Stopped) return {CopyAtName::Unchecked, {}};
        if (prefix == Hashed::Done &&
            partial_digest(std::move(state), r.bad_ranges) == *r.partial_sha256)
            return {CopyAtName::Unfinished, {}};
    }
    return {CopyAtName::Foreign, {}};
}

void remove_unfinished_copy(const std::filesystem::path& target, const ExportRecord& r) {
    if (r.local_path.empty()) return;
    const std::string partial = partial_copy_path(r.local_path);
    auto copy = open_copy(target, partial);
    if (!copy || !copy->fd) return;
    const auto size = static_cast<std::uint64_t>(copy->st.st_size);
    // A second name of a finished copy is never written through; an empty file holds nothing.
    bool leftover = copy->st.st_nlink > 1 || size == 0;
    if (!leftover && r.partial_sha256 && size >= r.bytes_copied) {
        Sha256State state;
        // No callback is passed, so this read cannot be stopped.
        leftover = hash_prefix(copy->fd.get(), r.bytes_copied, {}, state) == Hashed::Done &&
                   partial_digest(std::move(state), r.bad_ranges) == *r.partial_sha256;
    }
    // Where the file has a second name, only this one goes and the data stays under the other.
    if (leftover) ::unlink((target / partial).c_str());
}

std::optional<bool> finished_copy_holds(const std::filesystem::path& target, const ExportRecord& r,
                                        const CheckHeard& heard) {
    auto copy = open_copy(target, r.local_path);
    if (!copy || !copy->fd || static_cast<std::uint64_t>(copy->st.st_size) != r.bytes_copied)
        return false;
    // A mismatched copy differs from its digest by definition.
    if (r.status == ExportStatus::VerifyMismatch) return true;
    WholeDigest held = whole_digest(copy->fd.get(), r.bytes_copied, heard);
    // Kept apart from false, on which the journal's checker restarts the record and gives up its
    // name.
    if (held.result == Hashed::Stopped) return std::nullopt;
    return held.result == Hashed::Done && r.sha256 && held.digest == *r.sha256;
}

}  // namespace apps
