/*
 * Looks for journal records that contradict themselves or each other, before a resume acts on
 * them. Each record must have sound unreadable ranges and progress that fits its status; then its
 * folded local path is held against those of the others. The first fault found is returned as
 * text, and the journal's reader sets the whole journal aside for it.
 */
#include "apps/common/export/export_journal_checks.hpp"

#include <fmt/format.h>

#include <set>

#include "apps/common/export/export_folder.hpp"
#include "apps/common/export/export_target.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace apps {
namespace {

bool is_digest(const std::optional<std::string>& text) {
    return text && text->size() == 64 &&
           text->find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Ascending, apart, not empty and within the bytes copied, as the copy adds them.
bool ranges_hold(const ExportRecord& r) {
    // A range may start just where the last one ended. The length is tested first so that the
    // subtraction cannot wrap, and no sum can overflow: with 100 bytes copied, 90+10 passes and
    // 95+10 fails, as 95 is above 90.
    std::uint64_t end = 0;
    for (const ByteRange& range : r.bad_ranges) {
        if (range.length == 0 || range.offset < end ||
            range.length > r.bytes_copied || range.offset > r.bytes_copied - range.length)
            return false;
        end = range.offset + range.length;
    }
    return true;
}

bool status_holds(const ExportRecord& r) {
    bool whole = r.bytes_copied == r.size;
    bool copied = is_digest(r.sha256) && !r.local_path.empty();
    switch (r.status) {
        case ExportStatus::Copied: return copied && whole && r.bad_ranges.empty();
        case ExportStatus::CopiedWithBadRegions: return copied && whole && !r.bad_ranges.empty();
        // A shortened copy still needs the digest of the bytes it has.
        case ExportStatus::Incomplete: return copied && !whole;
        case ExportStatus::VerifyMismatch: return copied;
        case ExportStatus::SkippedUnsupported:
            return r.bytes_copied == 0 && r.bad_ranges.empty() && !r.sha256;
        case ExportStatus::Pending:
        // These make no claim about a finished copy, so no progress contradicts them.
        case ExportStatus::Failed: return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> impossible_journal_records(std::span<const ExportRecord> records) {
    const std::string reserved = qvwin::unicode_fold(kExportFolderName);
    // Local paths as the target folds them: the files and the folders above them.
    std::set<std::string> files;
    std::set<std::string> folders;
    // The names copies are written under until they are verified.
    std::set<std::string> partials;
    // Gathered in a pass of its own, so that a clash with an unfinished-copy name is found
    // whichever record comes first.
    for (const ExportRecord& r : records) {
        if (!r.local_path.empty())
            partials.insert(qvwin::unicode_fold(partial_copy_path(r.local_path)));
    }
    for (const ExportRecord& r : records) {
        if (!ranges_hold(r))
            return fmt::format("{} has unreadable ranges that no copy gives", r.source_path);
        if (!status_holds(r))
            return fmt::format("{} is {} with progress that does not fit", r.source_path,
                               export_status_text(r.status));
        if (r.local_path.empty()) continue;
        std::string folded = qvwin::unicode_fold(r.local_path);
        // Without a slash the whole path is compared, so a file named like the export's folder is
        // refused too.
        if (folded.substr(0, folded.find('/')) == reserved)
            return fmt::format("{} is copied into the export's own folder", r.source_path);
        // The folder test catches a file "a" that comes after "a/b"; the loop below catches the
        // opposite order.
        if (!files.insert(folded).second || folders.contains(folded) || partials.contains(folded))
            return fmt::format("{} and another record share the local path {}", r.source_path,
                               r.local_path);
        // For "a/b/c.txt" this visits "a" and then "a/b".
        for (std::size_t slash = folded.find('/'); slash != std::string::npos;
             slash = folded.find('/', slash + 1)) {
            std::string folder = folded.substr(0, slash);
            if (files.contains(folder))
                return fmt::format("{} is copied below the file of another record", r.source_path);
            folders.insert(std::move(folder));
        }
    }
    return std::nullopt;
}

}  // namespace apps
