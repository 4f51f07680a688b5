/*
 * Turns the chosen roots into records and gives the pending ones their names in the target folder.
 * plan_export_root walks the source and hands entries to plan_file, which updates a record found
 * through run.record_index or adds a new one. After all roots are planned, assign_local_names asks
 * LocalNames about each candidate, checking it against the names of other records and against what
 * is on the disk. The index holds positions in run.this_run, so the records must not be reordered
 * while planning goes on. A folder that cannot be listed becomes a failed record and the walk
 * continues, but a source that no longer responds stops it.
 */
#include "apps/common/export/export_planning.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <map>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/engine_client/engine_session.hpp"
#include "apps/common/export/export_folder.hpp"
#include "apps/common/export/export_target.hpp"
#include "apps/common/export/export_texts.hpp"
#include "apps/common/guest/file_types.hpp"
#include "apps/common/text/names.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace apps {
namespace {

using Clock = std::chrono::steady_clock;

// Each list belongs to the flag at the same position in ExportOptions::category_flags, so the two
// orders must stay alike. Extensions are lower case, without a dot, and separated by single
// blanks, as passes_filter splits and compares them.
constexpr std::string_view kCategoryExtensions[5] = {
    "jpg jpeg png heic heif gif bmp tif tiff webp dng cr2 cr3 nef nrw arw srf sr2 raf orf rw2 pef "
    "srw x3f 3fr iiq psd",
    "mp4 m4v mov avi mkv wmv flv webm mts m2ts ts 3gp mpg mpeg vob braw r3d mxf",
    "mp3 m4a aac flac wav aiff aif ogg opus wma alac ape",
    "pdf doc docx xls xlsx ppt pptx pages numbers key txt rtf md csv odt ods odp epub html htm "
    "xml json",
    "zip rar 7z tar gz tgz bz2 xz zst dmg iso sparsebundle hbk"};

// Decides whether a file met during the walk is wanted: the system name check, the extensions and
// the dates must all let it through.
bool passes_filter(const ExportOptions& options, const DirEntry& entry) {
    if (!options.keep_system_names && is_nas_system_name(entry.name, options.nas_mode))
        return false;
    // Chosen categories and the user's own extensions are added together, so a match in either is
    // enough. With neither given the list stays empty and files of every extension pass.
    std::vector<std::string> allowed;
    for (std::size_t i = 0; i < 5; ++i) {
        if (!options.category_flags[i]) continue;
        std::string_view list = kCategoryExtensions[i];
        while (!list.empty()) {
            std::size_t blank = list.find(' ');
            allowed.emplace_back(list.substr(0, blank));
            list = blank == std::string_view::npos ? std::string_view() : list.substr(blank + 1);
        }
    }
    allowed.insert(allowed.end(), options.extensions.begin(), options.extensions.end());
    if (!allowed.empty()) {
        // Only the part after the last dot counts: "a.tar.GZ" is looked up as "gz". A name without
        // a dot is looked up as an empty extension.
        std::size_t dot = entry.name.rfind('.');
        std::string extension =
            dot == std::string::npos ? std::string() : qvwin::unicode_lower(entry.name.substr(dot + 1));
        if (!text_in_list(extension, allowed)) return false;
    }
    // Both limits are inclusive, and a file whose time is unknown is kept whatever the limits are.
    if (auto mtime = entry_mtime_seconds(entry)) {
        if (options.modified_after && *mtime < *options.modified_after) return false;
        if (options.modified_before && *mtime > *options.modified_before) return false;
    }
    return true;
}

// Brings one source entry into the run. A known path never gets a second record, which also covers
// roots that overlap and a resumed run.
void plan_file(ExportRun& run, const DirEntry& entry) {
    std::optional<std::int64_t> mtime = entry_mtime_seconds(entry);
    if (auto known = run.record_index.find(entry.path); known != run.record_index.end()) {
        ExportRecord& r = run.this_run[known->second];
        // An entry that is no longer a regular file leaves its known record as it was.
        if (!entry.type.empty() && entry.type != "regular") return;
        if (entry.size == r.size && mtime == r.mtime) return;
        // Logged before the record is updated, since the message needs the old size.
        log_line("export: {} changed since it was journaled ({} -> {} bytes), copied again",
                 r.relative_path, r.size, entry.size);
        r.size = entry.size;
        r.mtime = mtime;
        restart_record(r);
        // The record keeps its place in the list and is marked so that the new copy may take the
        // place of the old one.
        r.replaces_earlier_copy = true;
        return;
    }
    // The current size is the position the record will get from push_back below, so nothing may be
    // added to this_run in between.
    run.record_index.emplace(entry.path, run.this_run.size());
    ExportRecord r;
    r.source_path = entry.path;
    r.relative_path = export_relative_path(run, entry.path);
    r.size = entry.size;
    r.mtime = mtime;
    // Entries that cannot be copied still get a record, so they appear in the totals. Their status
    // is no longer Pending, and assign_local_names therefore gives them no name.
    if (is_unreadable_entry(entry)) {
        r.status = ExportStatus::Failed;
        r.message = fmt::format("stat failed (errno {})", entry.error.value_or(5));
    } else if (!entry.type.empty() && entry.type != "regular") {
        r.status = ExportStatus::SkippedUnsupported;
        r.message = entry.type;
    }
    run.this_run.push_back(std::move(r));
}

bool cancelled(const ExportRun& run) {
    return run.cancel_flag && run.cancel_flag->load();
}

// The folded names in one local folder, each with whether it is a folder.
using FolderNames = std::map<std::string, bool, std::less<>>;

// A folder that does not exist yet gives an empty map, which means that every name in it is free.
// A symbolic link to a folder counts as a non-folder, because open_target_file would refuse to go
// through it.
FolderNames read_folder_names(const std::filesystem::path& folder) {
    FolderNames names;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        std::error_code type_ec;
        names.emplace(qvwin::unicode_fold(item.path().filename().string()),
                      item.is_directory(type_ec) && !item.is_symlink(type_ec));
    }
    return names;
}

// Answers whether a local path can still be used, from the paths handed out so far and the
// contents of the target folder. Comparisons use folded names, so "A.jpg" and "a.jpg" clash even
// where the target would keep both.
class LocalNames {
  public:
    explicit LocalNames(const ExportRun& run) : target_(run.target_folder) {
        // Records of earlier selections keep their names even while their files are pending
        // and not yet on the disk.
        for (const auto* records : {&run.this_run, &run.other_runs}) {
            for (const ExportRecord& r : *records) {
                if (!r.local_path.empty()) add(r.local_path);
            }
        }
    }

    // NameTaken can be cured by another file name. FolderTaken cannot, since a folder on the way
    // to the file is blocked by something that is not a folder.
    enum class Fit { Free, NameTaken, FolderTaken };

    // Checks the path from the top down. For "a/b/c.jpg" the prefixes are "a", "a/b" and
    // "a/b/c.jpg", while the pieces "a", "b" and "c.jpg" are looked up in the listings of their
    // parent folders.
    Fit fit(const std::string& candidate) {
        std::size_t start = 0;
        while (true) {
            std::size_t slash = candidate.find('/', start);
            bool last = slash == std::string::npos;
            std::string prefix = qvwin::unicode_fold(candidate.substr(0, slash));
            std::string piece = qvwin::unicode_fold(candidate.substr(start, slash - start));
            // The parent is everything before the slash that precedes this piece, or the empty
            // path for the first piece, which stands for the target folder itself.
            const FolderNames& present =
                folder_names(candidate.substr(0, start == 0 ? 0 : start - 1));
            auto found = present.find(piece);
            if (last) {
                // The name the copy is written under until it is verified is taken with it.
                std::string partial = partial_copy_path(candidate);
                std::string partial_folded = qvwin::unicode_fold(partial);
                std::string partial_piece =
                    qvwin::unicode_fold(std::string_view(partial).substr(start));
                // The final name must be free both as a file and as a folder, among the records
                // and on the disk, and so must its partial name.
                bool taken = files_.contains(prefix) || folders_.contains(prefix) ||
                             found != present.end() || files_.contains(partial_folded) ||
                             folders_.contains(partial_folded) || present.contains(partial_piece);
                return taken ? Fit::NameTaken : Fit::Free;
            }
            // An existing folder is no obstacle here, as many copies may share it.
            if (files_.contains(prefix) || (found != present.end() && !found->second))
                return Fit::FolderTaken;
            start = slash + 1;
        }
    }

    // Reserves the path, its partial name and each folder above it: "a/b/c.jpg" also adds "a" and
    // "a/b" to the folders, so no later file can take those names.
    void add(const std::string& local_path) {
        std::string folded = qvwin::unicode_fold(local_path);
        files_.insert(qvwin::unicode_fold(partial_copy_path(local_path)));
        files_.insert(folded);
        for (std::size_t slash = folded.find('/'); slash != std::string::npos;
             slash = folded.find('/', slash + 1))
            folders_.insert(folded.substr(0, slash));
    }

  private:
    // Each folder is read from the disk once and then answered from the cache. Names that appear
    // there after the first look are not noticed.
    const FolderNames& folder_names(const std::string& folder) {
        std::string key = qvwin::unicode_fold(folder);
        auto it = on_disk_.find(key);
        if (it == on_disk_.end())
            it = on_disk_.emplace(key, read_folder_names(target_ / folder)).first;
        return it->second;
    }

    std::filesystem::path target_;
    // Folded full paths of copies and of their partial files, relative to the target.
    UsedNames files_;
    UsedNames folders_;
    // Listings by folded folder path, the empty key being the target itself.
    std::map<std::string, FolderNames, std::less<>> on_disk_;
};

// The export's own folder is never a copy's: a first piece that the target takes for its name
// is numbered like any other clash.
std::string outside_export_folder(const std::string& candidate) {
    // Only the first piece is compared, because the export's folder lies directly in the target. A
    // deeper folder of the same name is left alone.
    std::size_t slash = candidate.find('/');
    std::string first = candidate.substr(0, slash);
    if (qvwin::unicode_fold(first) != qvwin::unicode_fold(kExportFolderName)) return candidate;
    return numbered_file_name(first, 1) +
           (slash == std::string::npos ? std::string() : candidate.substr(slash));
}

}  // namespace

std::string export_relative_path(const ExportRun& run, std::string_view source_path) {
    // The added slash keeps a sibling out: with the base "/data/a", the path "/data/ab/x" is not
    // shortened to "b/x" but becomes "data/ab/x".
    std::string prefix = run.source_base + "/";
    if (source_path.starts_with(prefix)) return std::string(source_path.substr(prefix.size()));
    while (source_path.starts_with('/')) source_path.remove_prefix(1);
    return std::string(source_path);
}

void report_progress_throttled(ExportRun& run, ExportProgressSink& sink) {
    Clock::time_point now = Clock::now();
    if (now - run.last_progress < std::chrono::milliseconds(250)) return;
    run.last_progress = now;
    sink.report_progress(run.progress_state);
}

std::optional<std::string> plan_export_root(ExportRun& run, ExportProgressSink& sink,
                                            const std::string& root) {
    if (std::size_t slash = root.rfind('/'); slash != std::string::npos) {
        std::string parent = slash == 0 ? "/" : root.substr(0, slash);
        if (auto entries = run.export_source->list_directory(parent)) {
            if (auto entry = take_dir_entry_by_name(std::move(*entries), root.substr(slash + 1))) {
                plan_file(run, *entry);
                return std::nullopt;
            }
        }
    }
    // Folders wait on an explicit stack, so deep trees do not use up the call stack. The order of
    // the visits does not matter, as run_export sorts the records afterwards.
    std::vector<std::string> stack{root};
    while (!stack.empty() && !cancelled(run)) {
        std::string folder = std::move(stack.back());
        stack.pop_back();
        run.progress_state.current_item = export_relative_path(run, folder);
        report_progress_throttled(run, sink);
        auto entries = run.export_source->list_directory(folder);
        // This test comes before the general one: otherwise a source that has gone silent would
        // have each remaining folder recorded as failed instead of pausing the export.
        if (!entries && is_unresponsive_code(entries.error().code)) return folder;
        if (!entries) {
            // One failed record stands for the whole folder, whose contents stay unknown.
            ExportRecord r;
            r.source_path = folder;
            r.relative_path = export_relative_path(run, folder);
            r.status = ExportStatus::Failed;
            r.message = entries.error().message;
            run.this_run.push_back(std::move(r));
            ++run.unread_folders;
            continue;
        }
        for (const DirEntry& entry : *entries) {
            if (entry.is_dir) {
                // Leaving out a system folder leaves out everything below it. The extension and
                // date filters are not applied to folders, so wanted files deeper down are still
                // found.
                if (run.export_options.keep_system_names ||
                    !is_nas_system_name(entry.name, run.export_options.nas_mode))
                    stack.push_back(entry.path);
            } else if (passes_filter(run.export_options, entry)) {
                plan_file(run, entry);
            }
        }
    }
    return std::nullopt;
}

// Gives a name to each pending record that has none. Names from an earlier run are kept, so a
// resumed copy goes on under the same path.
void assign_local_names(ExportRun& run) {
    // Built before the loop, so names already held by records later in the list are reserved too.
    LocalNames names(run);
    for (ExportRecord& r : run.this_run) {
        if (r.status != ExportStatus::Pending || !r.local_path.empty()) continue;
        std::string candidate;
        std::string_view rest = r.relative_path;
        while (!rest.empty()) {
            std::size_t slash = rest.find('/');
            std::string_view piece = rest.substr(0, slash);
            // Empty pieces are dropped and the others are made safe one by one, so "a//b.jpg"
            // gives the folder "a" and the file "b.jpg".
            if (!piece.empty()) {
                if (!candidate.empty()) candidate += '/';
                candidate += safe_file_name(piece);
            }
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
        if (candidate.empty()) candidate = "_";
        candidate = outside_export_folder(candidate);
        std::string chosen = candidate;
        LocalNames::Fit fit = names.fit(chosen);
        // Each attempt numbers the original candidate, not the previous attempt, so the numbers do
        // not pile up in the name.
        for (std::uint64_t n = 1; fit == LocalNames::Fit::NameTaken; ++n) {
            chosen = numbered_file_name(candidate, n);
            fit = names.fit(chosen);
        }
        if (fit == LocalNames::Fit::FolderTaken) {
            // A file of that name stands where the copy needs a folder; numbering the file
            // name cannot help and overwriting is never an option.
            r.status = ExportStatus::Failed;
            r.message = fmt::format("a file already has the name of folder {}", candidate);
            continue;
        }
        r.local_path = chosen;
        // Reserved at once, so that the next record with the same candidate is numbered.
        names.add(chosen);
    }
}

}  // namespace apps
