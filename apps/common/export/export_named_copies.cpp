/*
 * Keeps a log beside the journal of copies that are about to be renamed, one JSON object per line.
 * write_down_named_copy appends a record and syncs it, and its caller may rename the copy once
 * that has succeeded. After an interrupted run, read_named_copies rebuilds the records from the
 * log. forget_named_copies removes the log once the journal holds the same records, and the next
 * write starts a new one.
 */
#include "apps/common/export/export_named_copies.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "apps/common/base/whole_files.hpp"
#include "apps/common/export/export_folder.hpp"
#include "qvproto/json_value.hpp"
#include "qvwin/base/fd.hpp"

namespace apps {
namespace {

// Far more than the records written between two journal writes ever take.
constexpr std::uint64_t kNamedCopiesMaxBytes = 64ULL * 1048576;

}  // namespace

std::filesystem::path named_copies_path(const std::filesystem::path& target) {
    return export_folder_path(target) / "named-copies.log";
}

std::expected<void, int> write_down_named_copy(const std::filesystem::path& target,
                                               const ExportRecord& record, qvwin::Fd& log) {
    auto [source_path, value] = record_json(record);
    // The object has exactly one member, keyed by the source path; read_named_copies skips a line
    // with any other number of members.
    qvproto::JsonValue line = qvproto::JsonValue::object();
    qvproto::put_member(line, source_path, std::move(value));
    const std::string text = qvproto::write_json(line) + "\n";
    // The first record of a batch opens the log and later ones reuse the descriptor. A log left by
    // an earlier run is appended to, not emptied.
    if (!log)
        log = qvwin::Fd(::open(named_copies_path(target).c_str(),
                               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!log) return std::unexpected(errno);
    qvwin::Fd& fd = log;
    std::size_t done = 0;
    // A write may take just part of the line, so the loop goes on from `done`. A write of zero
    // bytes sets no errno and is reported as a full disk instead of being tried forever.
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(n < 0 ? errno : ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    // On the disk before the rename: a rename that lands without it would leave an unproven copy.
    if (::fdatasync(fd.get()) != 0) return std::unexpected(errno);
    return {};
}

std::map<std::string, ExportRecord, std::less<>> read_named_copies(
    const std::filesystem::path& target) {
    std::map<std::string, ExportRecord, std::less<>> named;
    auto text = read_regular_file_at(named_copies_path(target), kNamedCopiesMaxBytes);
    if (!text) return named;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        // A line cut off by the end of a run was never followed by its rename.
        if (end == std::string_view::npos) break;
        auto line = qvproto::parse_json(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        // A complete line that does not parse is passed over, so the records after it still count.
        if (!line || line->as_object() == nullptr || line->as_object()->size() != 1) continue;
        const auto& [source_path, value] = line->as_object()->front();
        auto record = record_from_json(source_path, value);
        if (record && !record->local_path.empty()) named.insert_or_assign(source_path, *record);
    }
    return named;
}

void forget_named_copies(const std::filesystem::path& target, qvwin::Fd& log) {
    // The descriptor is let go along with the name. Otherwise later records would go to the
    // unlinked file and be lost to the next run.
    log = qvwin::Fd();
    ::unlink(named_copies_path(target).c_str());
}

}  // namespace apps
