// The results browser's rows, path bar, status line and category views, and the selection a
// click makes.
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <unordered_map>

#include "apps/common/base/in_place_order.hpp"
#include "apps/common/base/large_pages.hpp"
#include "apps/common/guest/file_types.hpp"
#include "apps/common/guest/guest_listing.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/desktop/local_time.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/disk_wait.hpp"
#include "apps/recovery/worker/previews.hpp"
#include "apps/recovery/worker/result_images.hpp"
#include "apps/recovery/worker/results_ordering.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvproto/utf8.hpp"

namespace apps {
namespace {

// Crumbs that survive a change of category. A category's own crumb goes behind them, so
// show_category cuts back to this count first, and retranslate_page takes a longer path as having
// a category crumb at its end.
constexpr std::size_t kCategoryCrumbsKept = 2;
// More than fill the largest window: a large folder's first rows go ahead of the rest.
constexpr std::size_t kFirstRowsPosted = 400;
// How long the rest of a large folder waits for its first rows to be drawn.
constexpr std::chrono::milliseconds kFirstRowsDrawnBound{200};

// With volumes known but no folder mounted, the rows stand for the volumes themselves, row i for
// volume i.
bool shows_volume_rows(const Listing& listing) {
    return listing.mount_target.empty() && !listing.volumes.empty();
}

QStringList crumb_labels(const Listing& listing) {
    QStringList labels;
    // When the first two crumbs lead to the same path, the first is left out, so the path bar does
    // not offer one place twice.
    std::size_t first = first_crumbs_alike(listing) ? 1 : 0;
    for (std::size_t i = first; i < listing.crumbs.size(); ++i)
        labels.push_back(ui_text(listing.crumbs[i].label));
    return labels;
}

QString read_only_text(const Listing& listing) {
    if (listing.mount_target.empty()) return {};
    std::string label;
    // The second crumb names what was opened when there is one; a path of a single crumb falls
    // back to that one.
    if (listing.crumbs.size() >= 2) label = listing.crumbs[1].label;
    else if (!listing.crumbs.empty()) label = listing.crumbs[0].label;
    return ui_text(format_translated("{0} 已只读打开", label));
}

struct TypeTexts {
    QString type_text;
    QString kind;
};

// The type line and icon of an extension, looked up once per language: a folder of found
// files holds thousands of rows of a few types.
const TypeTexts& type_texts(std::string_view name, bool is_dir) {
    // Each thread has its own table, so no lock is needed. The returned reference holds until a
    // call on the same thread finds the language changed and clears the table; adding further
    // types does not move the entries.
    thread_local std::unordered_map<std::string, TypeTexts> cache;
    thread_local const LanguageInfo* cached_language = nullptr;
    if (cached_language != &current_language_info()) {
        cache.clear();
        cached_language = &current_language_info();
    }
    // Folders share the key "/", which no file key can equal, since those begin with a dot. A file
    // without an extension gets the key "." alone.
    std::string key = is_dir ? "/" : "." + file_extension(name).value_or("");
    auto [it, added] = cache.try_emplace(std::move(key));
    if (added) {
        FileTypeInfo info = file_type_text(name, is_dir);
        it->second = {ui_text(info.type_text), ui_text(info.icon_kind)};
    }
    return it->second;
}

void keep_first_crumbs(Listing& listing) {
    if (listing.crumbs.size() > kCategoryCrumbsKept) listing.crumbs.resize(kCategoryCrumbsKept);
}

std::vector<RowRun> selection_runs(const Listing& listing) {
    std::vector<RowRun> runs;
    for (const RowRun& run : listing.selection.runs()) {
        // The selection can reach past the rows held. Runs are taken as ascending, so the first
        // one starting beyond the rows ends the loop, and one that straddles the end is cut: 3 to
        // 9 over six rows becomes 3 to 5. The test also keeps size() - 1 from wrapping on an empty
        // listing.
        if (run.first >= listing.rows.size()) break;
        runs.push_back({run.first, std::min(run.last, listing.rows.size() - 1)});
    }
    return runs;
}

// whole_count, when set, takes precedence over the number of rows held, so the count shown can
// differ from rows.size().
std::size_t row_count(const Listing& listing) { return listing.whole_count.value_or(listing.rows.size()); }

// The status line: the row count, and what is selected.
std::pair<QString, int> status_of(const Worker& worker) {
    const std::optional<Listing>& listing = worker.state.listing;
    const std::size_t rows = listing ? row_count(*listing) : 0;
    const std::size_t selected = listing ? listing->selection.size() : 0;
    // Returning here for an empty selection also covers a missing listing, which is why the code
    // below may dereference it.
    if (selected == 0) return {ui_text(format_translated("{0} 个项目", rows)), 0};
    // By runs: the rows are read in order, not through the selection's nodes.
    std::uint64_t total = 0;
    for (const RowRun& run : selection_runs(*listing)) {
        for (std::size_t i = run.first; i <= run.last; ++i) {
            const DirEntry& row = listing->rows[i];
            // A selected folder counts as an item but adds nothing to the size.
            if (!row.is_dir) total += row.size;
        }
    }
    return {ui_text(format_translated("{0} 个项目    选中 {1} 个项目  {2}", rows, selected,
                                      format_size(total))),
            static_cast<int>(selected)};
}

// A listing's post without its rows.
update::ShowListing listing_post(const Listing& listing, std::string_view notice) {
    update::ShowListing shown;
    shown.message = ui_text(notice);
    shown.crumbs = crumb_labels(listing);
    shown.count_text = ui_text(format_translated("{0} 个项目", row_count(listing)));
    shown.title = read_only_text(listing);
    shown.category = static_cast<int>(listing.category);
    return shown;
}

// The rows put in a new order; their texts travel with them, and without a full set they are
// made afresh.
void move_listing_rows(Listing& listing, const std::vector<std::uint32_t>& order) {
    // An empty order stands for "leave the rows where they are", which is how post_listing passes
    // on that nothing was sorted.
    if (order.empty()) return;
    apply_order(listing.rows, order);
    if (listing.row_texts.size() == listing.rows.size())
        apply_order(listing.row_texts, order);
    else
        listing.row_texts.clear();
}

}  // namespace

RowTexts row_texts_of(const DirEntry& entry, bool with_time) {
    RowTexts texts;
    texts.path = entry.path;
    texts.size = entry.size;
    texts.mtime = entry.mtime;
    // The language, with_time and the path, size and time above are kept beside the texts so that
    // visible_rows_at can tell whether a kept set still fits its row.
    texts.language = current_language.load();
    texts.with_time = with_time;
    texts.name = ui_text(entry.name);
    // An entry whose inode could not be read has no size to show: its 0 is no empty file.
    if (!entry.is_dir) texts.size_text = is_unreadable_entry(entry) ? QStringLiteral("—") : ui_text(format_size(entry.size));
    if (with_time) texts.modified_text = ui_text(format_unix_time(entry.mtime));
    return texts;
}

FileRow entry_ui_row(const Worker& worker, const DirEntry& entry, bool selected) {
    const WorkerState& state = worker.state;
    // Makes the texts afresh and looks up the picture for a single row. The time is left out when
    // the listing has category rows, the same rule visible_rows_at follows for whole listings.
    return entry_ui_row(worker, entry,
                        row_texts_of(entry, !state.listing || state.listing->category_rows.empty()),
                        ThumbnailLookup(state).find(entry.path),
                        selected);
}

FileRow entry_ui_row(const Worker& worker, const DirEntry& entry, const RowTexts& texts,
                     const CompactPicture* thumbnail, bool selected) {
    const WorkerState& state = worker.state;
    FileRow row;
    row.name = texts.name;
    if (state.listing && shows_volume_rows(*state.listing)) {
        // One answer serves all volume rows: if the first volume has no device, they are labelled
        // as partitions, otherwise as volumes.
        bool found_partitions = !state.listing->volumes.front().device.has_value();
        row.type_text = ui_tr(found_partitions ? "分区" : "卷");
        row.kind = QStringLiteral("partition");
    } else if (is_unreadable_entry(entry)) {
        row.type_text = ui_tr("读不出来的项目");
        row.kind = QStringLiteral("unreadable");
    } else {
        const TypeTexts& type = type_texts(entry.name, entry.is_dir);
        row.type_text = type.type_text;
        row.kind = type.kind;
    }
    row.size_text = texts.size_text;
    row.modified_text = texts.modified_text;
    if (thumbnail != nullptr) {
        row.thumbnail = *thumbnail;
        // A picture can be in the cache and still be null; such a row is shown as having none.
        row.has_thumbnail = !row.thumbnail.is_null();
    }
    row.is_folder = entry.is_dir;
    row.selected = selected;
    return row;
}

// Picks which rows of a large folder go out first, as indices into `rows`, without moving any of
// them. A folder of up to 400 rows gives an empty result, since it is posted whole. as_listed
// tells that the rows have not been put in the folder's order yet, so the choice must allow for
// that order as well.
std::vector<std::uint32_t> first_rows_shown(const WorkerState& state,
                                            const std::vector<DirEntry>& rows, bool as_listed) {
    if (rows.size() <= kFirstRowsPosted) return {};
    const bool sorting = state.sort_order != SortOrder::Unset && state.listing &&
                         !state.listing->mount_target.empty();
    const bool descending = state.sort_order == SortOrder::Descending;
    // A chosen order keeps the folder's order among equal rows, which matters only among them:
    // the whole folder is put in it after the first rows are drawn.
    if (as_listed && sorting)
        return first_rows_as_listed(rows, state.sort_column, descending, kFirstRowsPosted);
    if (sorting) return first_rows_in_order(rows, state.sort_column, descending, kFirstRowsPosted);
    if (as_listed) return first_dir_entries_in_order(rows, kFirstRowsPosted);
    // The rows already stand as they will be shown, so the first 400 places are taken as they are.
    std::vector<std::uint32_t> first(kFirstRowsPosted);
    std::iota(first.begin(), first.end(), 0U);
    return first;
}

std::shared_ptr<DrawnNotice> post_first_rows(Worker& worker, const std::vector<std::uint32_t>& first,
                                             std::string_view notice) {
    if (!worker.state.listing) return nullptr;
    update::ShowListing shown = listing_post(*worker.state.listing, notice);
    // The texts are not kept here, as keeping them could size the table for the whole listing
    // before its first rows are even posted.
    shown.files = visible_rows_at(worker, first, false);
    auto drawn = std::make_shared<DrawnNotice>();
    // The notice is shared between the post and the caller, so the caller can still wait on it
    // after the post has been moved away.
    shown.drawn = drawn;
    worker.post(std::move(shown));
    return drawn;
}

// The order the chosen column and direction give this listing, or a default RowsOrder when none is
// chosen or the rows are not those of a mounted folder.
RowsOrder shown_order(const WorkerState& state) {
    if (state.sort_order == SortOrder::Unset || !state.listing || state.listing->mount_target.empty()) return {};
    return {state.sort_column, state.sort_order == SortOrder::Descending};
}

// Brings the window in line with the listing and sets the rows in their final order on the way.
// The steps depend on each other: sort state, first rows of a large folder, folder order, chosen
// order, then the rows themselves. It ends in one of three ways: a window that has the rows gets
// the new places alone, one that got the first rows gets the rest with a status refresh, and
// otherwise a single post carries everything.
void post_listing(Worker& worker, std::string_view notice, bool rows_shown, RowsGiven given,
                  bool first_rows_posted) {
    WorkerState& state = worker.state;
    const bool order_set = state.sort_order != SortOrder::Unset;
    const bool descending = state.sort_order == SortOrder::Descending;
    const bool sorting = order_set && state.listing && !state.listing->mount_target.empty();
    // Column -1 tells the window that no sort order is chosen.
    worker.post(update::ShowSortState{order_set ? static_cast<int>(state.sort_column) : -1,
                                      descending});
    // A large folder new to the window: its first rows, in their order, are drawn while the
    // rest is ordered and made; the rest then joins them behind.
    const bool first_ahead =
        !rows_shown && state.listing && state.listing->rows.size() > kFirstRowsPosted;
    // Stands for "the folder's order is still to be made" and is cleared once that is done, so the
    // rows are not sorted twice.
    bool as_listed = given == RowsGiven::AsListed && state.listing;
    // Rows kept in the order chosen are neither put in the folder's order nor ordered again.
    const bool in_order = given == RowsGiven::InOrder && state.listing;
    // Without first rows to send ahead there is nothing to gain from delaying the folder's order.
    // For a large folder it waits until after the first rows are posted.
    if (as_listed && !first_ahead) {
        sort_dir_entries(state.listing->rows);
        as_listed = false;
    }
    // A caller that has already sent the first rows says so with first_rows_posted; the rest of
    // the large folder path stays the same.
    if (first_ahead && !first_rows_posted) {
        std::vector<std::uint32_t> firsts;
        if (in_order) {
            // Here the rows already stand in the order chosen, so the first 400 are the ones
            // wanted.
            firsts.resize(kFirstRowsPosted);
            std::iota(firsts.begin(), firsts.end(), 0U);
        } else {
            firsts = first_rows_shown(state, state.listing->rows, as_listed);
        }
        // The rest is made once they are on the screen: the window draws them meanwhile on the
        // same processors (a window not shown draws nothing, hence the bound).
        if (auto drawn = post_first_rows(worker, firsts, notice)) drawn->wait_for(kFirstRowsDrawnBound);
    }
    // Has to come before sorted_row_order: the indices it returns refer to the rows as they stand
    // at that moment, and equal rows keep the folder's order made here.
    if (as_listed) sort_dir_entries(state.listing->rows);
    std::vector<std::uint32_t> order;
    // Stays empty when no order applies or the rows came in it already, and the steps below read
    // that as no move.
    if (sorting && !in_order) order = sorted_row_order(state.listing->rows, state.sort_column, descending);
    // The order the rows stand in once this post is done, for the folder's next opening.
    if (state.listing) {
        std::optional<RowsOrder>& stands = state.listing->rows_order;
        // Rows given as listed or in order now stand in the shown order. Rows given as they are
        // have an unknown order if new to the window, so the record is dropped; if the window had
        // them, a sort builds on the order recorded before, and without a sort the record stays as
        // it was.
        if (given != RowsGiven::AsTheyAre)
            stands = shown_order(state);
        else if (!rows_shown)
            stands.reset();
        else if (sorting)
            stands = order_after_sort(stands, shown_order(state));
    }
    if (rows_shown && state.listing) {
        // The window has these rows: only where each one goes. It is told before the worker
        // moves its own rows, so the two move them at the same time.
        Listing& listing = *state.listing;
        update::ShowListing shown = listing_post(listing, notice);
        // Copied rather than moved, since move_listing_rows still needs the order after the post.
        shown.order = order;
        // The window is sent a place for each row even when nothing moves: three unmoved rows go
        // out as 0, 1, 2.
        if (order.empty()) {
            shown.order->resize(listing.rows.size());
            std::iota(shown.order->begin(), shown.order->end(), 0U);
        }
        shown.selection = selection_runs(listing);
        worker.post(std::move(shown));
        move_listing_rows(listing, order);
        return refill_thumbnail_queue(worker);
    }
    // `sorting` is true only with a listing, so this dereference needs no test, unlike the code
    // after it.
    if (sorting) move_listing_rows(*state.listing, order);
    refill_thumbnail_queue(worker);
    if (!state.listing) return;
    // The window already has the title, crumbs and first rows from the earlier post; the status
    // refresh carries the rows in their final order and so brings in the others.
    if (first_ahead) return post_status_bar(worker);
    const Listing& listing = *state.listing;
    update::ShowListing shown = listing_post(listing, notice);
    shown.files = visible_rows(worker);
    worker.post(std::move(shown));
}

void post_listing_with_summary(Worker& worker, const LocalText& summary) {
    // Keeps the maker and not the finished text, so that retranslate_page can make the message
    // again in another language.
    worker.state.browse_message = summary.maker();
    post_listing(worker, summary.text());
}

void post_status_bar(Worker& worker) {
    auto [text, selected] = status_of(worker);
    // With no RowChanges given, the rows in this refresh are the listing's own and not a set of
    // changes. post_row_changes uses the same message the other way round.
    worker.post(update::RefreshListing{visible_rows(worker), std::move(text), selected, std::nullopt});
}

// Row numbers, in ascending order, whose path has a cached picture, in the form post_row_changes
// takes. An empty cache is answered without walking the rows.
std::vector<std::size_t> rows_with_thumbnails(const Worker& worker) {
    std::vector<std::size_t> rows;
    const WorkerState& state = worker.state;
    if (!state.listing || state.thumbnail_cache.empty()) return rows;
    ThumbnailLookup lookup(state);
    for (std::size_t row = 0; row < state.listing->rows.size(); ++row)
        if (lookup.find(state.listing->rows[row].path) != nullptr) rows.push_back(row);
    return rows;
}

// Sends the selection, the given rows' pictures and the status text, and leaves the row contents
// out, so a click in a large folder does not make all its rows again.
void post_row_changes(Worker& worker, const std::vector<std::size_t>& thumbnail_rows) {
    const WorkerState& state = worker.state;
    // Without a listing the window's rows go.
    if (!state.listing) return post_status_bar(worker);
    const Listing& listing = *state.listing;
    update::RowChanges changes;
    changes.selection = selection_runs(listing);
    ThumbnailLookup lookup(state);
    for (std::size_t row : thumbnail_rows) {
        // Row numbers may come from an earlier state of the listing, so those past its end are
        // skipped.
        if (row >= listing.rows.size()) continue;
        const CompactPicture* picture = lookup.find(listing.rows[row].path);
        // A row without a cached picture is sent an empty one and not left out.
        changes.thumbnails.emplace_back(static_cast<int>(row),
                                        picture ? *picture : CompactPicture());
    }
    auto [text, selected] = status_of(worker);
    // The empty row list goes together with the changes: they describe what differs in the rows
    // the window has.
    worker.post(update::RefreshListing{{}, std::move(text), selected, std::move(changes)});
}

void post_result_header(Worker& worker, std::string_view title, std::string_view source,
                        std::string_view file_count, std::string_view folder) {
    // Stays empty when no folder is given or there is no results folder to measure it against.
    std::string location;
    if (!folder.empty()) {
        if (std::optional<ResultsFolder> results = results_folder(worker)) {
            std::filesystem::path path(folder);
            std::filesystem::path base(results->path);
            // Compares whole path components, so "/data/out2" does not count as inside
            // "/data/out". With that results folder, "/data/out/x/y" is shown as "x/y", and a
            // folder elsewhere is shown in full.
            auto [base_end, path_at] = std::mismatch(base.begin(), base.end(), path.begin(),
                                                     path.end());
            // An empty base would match the start of any path, hence the second test.
            bool inside = base_end == base.end() && !results->path.empty();
            location = inside ? path.lexically_relative(base).string() : path.string();
        }
    }
    // A path's bytes need not be valid UTF-8, so they are converted before they become display
    // text.
    worker.post(update::ShowResultHeader{ui_text(title), ui_text(source), ui_text(file_count),
                                         ui_text(qvproto::utf8_lossy(location))});
}

// Crumbs without a remake function keep the label they have.
void remake_crumb_labels(std::vector<Crumb>& crumbs) {
    for (Crumb& crumb : crumbs)
        if (crumb.remake) crumb.label = crumb.remake();
}

// Makes the page's texts again after a change of language. Labels stored in the listing are
// rewritten first and posted afterwards, because the posts read them from there. The rows are not
// read from disk again, and the focus and the selection are left alone.
void retranslate_page(Worker& worker) {
    WorkerState& state = worker.state;
    if (state.listing) {
        Listing& listing = *state.listing;
        const bool found_partitions = !listing.volumes.empty() && !listing.volumes.front().device;
        if (found_partitions && !listing.crumbs.empty())
            listing.crumbs.front().label = tr("找到的分区");
        // Runs after the partition label above, so a first crumb with its own remake function has
        // the last word.
        remake_crumb_labels(listing.crumbs);
        // The volume rows stand in the volumes' order (a row opens by its place): their captions
        // again, which the status bar's rows then carry.
        if (shows_volume_rows(listing) && listing.rows.size() == listing.volumes.size())
            for (std::size_t i = 0; i < listing.rows.size(); ++i)
                listing.rows[i].name = listing.volumes[i].text.text();
        if (listing.scan_result) {
            if (listing.crumbs.size() >= 2)
                listing.crumbs[1].label =
                    result_title(listing.scan_result->mode, listing.scan_result->label);
            post_scan_result_texts(worker, *listing.scan_result);
        } else {
            // Without a scan result the header names either the list of volumes, by the first
            // crumb, or the opened one, by the second. A second crumb that cannot be remade has no
            // text to translate, and the header stays as it is.
            if (shows_volume_rows(listing) && !listing.crumbs.empty())
                post_result_header(worker, listing.crumbs.front().label, listing.source_name, "",
                                   "");
            else if (listing.crumbs.size() >= 2 && listing.crumbs[1].remake)
                post_result_header(worker, listing.crumbs[1].label, opened_source_name(worker, listing), "", "");
            // status_line holds the untranslated text, so it can be translated again; without one,
            // an empty string clears the line.
            worker.post(update::ShowStatusText{listing.status_line ? ui_tr(*listing.status_line)
                                                                   : QString()});
        }
        if (listing.category != 0 && listing.category < kResultCategoryNames.size() &&
            listing.crumbs.size() > kCategoryCrumbsKept)
            listing.crumbs.back().label = tr(kResultCategoryNames[listing.category]);
        // Comes after all the label changes above, since crumb_labels and read_only_text both read
        // the stored labels.
        worker.post(update::ShowCrumbs{crumb_labels(listing), read_only_text(listing)});
    }
    // browse_message is a function, and calling it again gives the text in the language now set.
    if (state.browse_message) worker.post(update::ShowBrowseMessage{ui_text(state.browse_message())});
    post_copy_result(worker);
}

// Drops the listing before the page changes. Functions here that need one, such as click_entry, do
// nothing from then on.
void leave_listing(Worker& worker) {
    worker.state.listing.reset();
    worker.post(update::ShowDisksPage{});
}

// Applies one click to the selection, moves the focus, posts the changes and shows the details of
// the row concerned. The focus is the fixed end from which shift clicks measure their range. A
// click without a listing or past its rows does nothing.
MaybeError click_entry(Worker& worker, std::size_t index, bool ctrl, bool shift) {
    if (!worker.state.listing || index >= worker.state.listing->rows.size()) return std::nullopt;
    Listing& listing = *worker.state.listing;
    // With a focus, the range runs from it to the clicked row. Without one, ctrl and shift
    // together fall through to the next branch and toggle the row as ctrl does.
    if (ctrl && shift && listing.focus) {
        listing.selection.select_range(*listing.focus, index);
    } else if (ctrl) {
        // erase tells whether the row was selected, so one call both tests and removes it, and
        // insert runs only if it was not.
        if (!listing.selection.erase(index)) listing.selection.insert(index);
    } else if (shift) {
        if (listing.focus) listing.selection.select_range(*listing.focus, index);
        else listing.selection = {index};
    } else {
        bool only_this = listing.selection.size() == 1 && listing.selection.contains(index);
        // Another click on the one selected and focused row changes nothing, so no post goes out
        // and its details are not loaded again.
        if (only_this && listing.focus == index) return std::nullopt;
        listing.selection = {index};
    }
    // A shift click leaves the focus in place, so the next one measures from the same row.
    // Otherwise it goes to the clicked row, or, if a ctrl click just removed that row, to the
    // first one still selected: with 2 and 5 selected, ctrl on 5 leaves the focus on 2.
    if (!shift) {
        if (listing.selection.contains(index)) listing.focus = index;
        else if (!listing.selection.empty()) listing.focus = *listing.selection.begin();
        else listing.focus.reset();
    }
    post_row_changes(worker);
    // After a shift click the details are those of the row clicked, although the focus is
    // elsewhere.
    std::optional<std::size_t> shown = shift ? std::optional(index) : listing.focus;
    if (!shown) return std::nullopt;
    return show_entry_details(worker, listing.rows[*shown]);
}

// Sets a row to a wanted state through the ctrl click, which toggles. Rows already in that state
// are turned away first, otherwise asking twice for "selected" would deselect the row.
MaybeError select_entry(Worker& worker, std::size_t index, bool selected) {
    if (!worker.state.listing || index >= worker.state.listing->rows.size() ||
        worker.state.listing->selection.contains(index) == selected)
        return std::nullopt;
    return click_entry(worker, index, true, false);
}

// Swaps the listing's rows for those of one category, where 0 is the root view. The root comes
// from the stored rows if there are some and is read from the mounted folder otherwise; a listing
// without category rows goes back to its root whatever the index.
MaybeError show_category(Worker& worker, std::size_t index) {
    if (!worker.state.listing || index >= kResultCategoryNames.size()) return std::nullopt;
    Listing& listing = *worker.state.listing;
    if (index == 0 && !listing.category_rows.empty() && !listing.category_rows[0].empty()) {
        // The root view of a result whose finds are not all in folders of their type.
        keep_first_crumbs(listing);
        listing.rows = listing.category_rows[0];
        listing.category = 0;
    } else if (index == 0 || listing.category_rows.empty()) {
        const ListingWait waiting(worker);
        auto rows = read_dir_listing(worker, listing.mount_target);
        // Leaves before crumbs, rows or category are touched, so a failed read keeps the view that
        // was there.
        if (!rows) return rows.error();
        keep_first_crumbs(listing);
        listing.rows = std::move(*rows);
        listing.category = 0;
    } else {
        // A category the listing has no rows for is shown as an empty view.
        listing.rows = index < listing.category_rows.size() ? listing.category_rows[index]
                                                             : std::vector<DirEntry>{};
        // Cutting back first makes a switch between categories replace the last crumb; without it
        // the crumbs would pile up.
        keep_first_crumbs(listing);
        // The crumb takes the index along by value, so remake_crumb_labels can make its label
        // again later in the language then set.
        listing.crumbs.push_back({std::string(tr(kResultCategoryNames[index])), {},
                                  [index] { return std::string(tr(kResultCategoryNames[index])); }});
        listing.category = index;
    }
    // Focus and selection are row numbers and would point at unrelated rows in the new set.
    listing.focus.reset();
    listing.selection.clear();
    post_listing(worker, {});
    return std::nullopt;
}

// Makes the window's rows for the given places, in the order given. Places past the end are
// skipped, so the result can be shorter than `indices`, and without a listing it is empty.
std::vector<FileRow> visible_rows_at(const Worker& worker,
                                     const std::vector<std::uint32_t>& indices, bool keep_texts) {
    std::vector<FileRow> rows;
    const auto& listing = worker.state.listing;
    if (!listing) return rows;
    reserve_in_large_pages(rows, indices.size());
    // The texts are a cache inside the listing, filled here even though the worker is const.
    auto& texts = listing->row_texts;
    // Beyond kRowTextsKeptUpTo rows no texts are kept, whatever the caller asks, which bounds the
    // memory they take.
    keep_texts = keep_texts && listing->rows.size() <= kRowTextsKeptUpTo;
    if (keep_texts) {
        reserve_in_large_pages(texts, listing->rows.size());
        texts.resize(listing->rows.size());
    }
    // A single slot, overwritten from row to row, serves when texts are not kept.
    RowTexts unkept;
    const bool with_time = listing->category_rows.empty();
    const unsigned language = current_language.load();
    ThumbnailLookup thumbnails(worker.state);
    for (std::uint32_t i : indices) {
        if (i >= listing->rows.size()) continue;
        const DirEntry& entry = listing->rows[i];
        RowTexts& made = keep_texts ? texts[i] : unkept;
        // Kept texts are reused while everything they were made from is unchanged. The path is
        // compared too, because after the rows are sorted or replaced a slot may hold the texts of
        // another entry.
        if (made.language != language || made.with_time != with_time || made.path != entry.path ||
            made.size != entry.size || made.mtime != entry.mtime)
            made = row_texts_of(entry, with_time);
        // A row keeps its picture in the table too, so a switch to the grid needs no lookup.
        rows.push_back(entry_ui_row(worker, entry, made, thumbnails.find(entry.path),
                                    listing->selection.contains(i)));
    }
    return rows;
}

// The first `limit` rows in the listing's order, or all of them if there are fewer.
std::vector<FileRow> visible_rows(const Worker& worker, std::size_t limit) {
    const auto& listing = worker.state.listing;
    std::vector<std::uint32_t> indices(listing ? std::min(limit, listing->rows.size()) : 0);
    std::iota(indices.begin(), indices.end(), 0U);
    return visible_rows_at(worker, indices);
}

bool first_crumbs_alike(const Listing& listing) {
    // Two crumbs without a path are not alike: empty paths say nothing about where they lead.
    return listing.crumbs.size() >= 2 && !listing.crumbs[0].path.empty() &&
           listing.crumbs[0].path == listing.crumbs[1].path;
}

}  // namespace apps
