// A guest folder shown as the listing's rows. The guest gives a folder's names far faster than
// every entry's details: a large folder's first rows are drawn from its names and the details of
// those rows alone, and the whole listing replaces them once it came. An order by size or time
// needs every entry's status first: the whole listing, in brief records, is then all it waits for.
// A folder of a volume served read-only that was read before is shown from its kept listing.
#include <algorithm>
#include <set>
#include <utility>

#include "apps/common/engine_client/engine_session.hpp"
#include "apps/recovery/worker/disk_wait.hpp"
#include "apps/recovery/worker/results_ordering.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"

namespace apps {
namespace {

// What the listing showed before a folder's first rows took its place.
struct ShownBefore {
    std::vector<Crumb> crumbs;
    std::vector<DirEntry> rows;
    std::optional<RowsOrder> rows_order;
    std::vector<RowTexts> row_texts;
    std::optional<std::size_t> focus;
    RowSelection selection;
    std::size_t category = 0;
};

ShownBefore take_shown(Listing& listing) {
    return {std::move(listing.crumbs), std::move(listing.rows),      listing.rows_order,
            std::move(listing.row_texts), listing.focus,             std::move(listing.selection),
            listing.category};
}

void put_back(Listing& listing, ShownBefore before) {
    listing.crumbs = std::move(before.crumbs);
    listing.rows = std::move(before.rows);
    listing.rows_order = before.rows_order;
    listing.row_texts = std::move(before.row_texts);
    listing.focus = before.focus;
    listing.selection = std::move(before.selection);
    listing.category = before.category;
    listing.whole_count.reset();
}

// The rows of a folder left, as the listing showed them: kept for its next opening where they
// are the whole listing of a folder of a volume served read-only (not a view of found files by
// type, not the first rows alone), else their memory takes the next large listing.
void leave_rows(WorkerState& state, const std::vector<Crumb>& crumbs, std::vector<DirEntry> rows, bool whole,
                std::size_t category, std::optional<RowsOrder> order) {
    const Listing& listing = *state.listing;
    if (!listing.mount_target.empty() && whole && category == 0 && listing.category_rows.empty() &&
        !crumbs.empty() && !crumbs.back().path.empty() && !rows.empty())
        return state.preview_mounts.keep_listing(crumbs.back().path, std::move(rows), state.spare_rows, order);
    if (rows.capacity() > state.spare_rows.capacity()) {
        rows.clear();
        state.spare_rows = std::move(rows);
    }
}

void show_rows(WorkerState& state, std::vector<Crumb> crumbs, std::vector<DirEntry> rows,
               std::size_t category) {
    Listing& listing = *state.listing;
    std::swap(listing.crumbs, crumbs);
    std::swap(listing.rows, rows);
    leave_rows(state, crumbs, std::move(rows), !listing.whole_count, listing.category,
               std::exchange(listing.rows_order, std::nullopt));
    listing.whole_count.reset();
    listing.row_texts.clear();
    listing.focus.reset();
    listing.selection.clear();
    listing.category = category;
}

// The listing keeps the rows at `first` alone, in that order, and the count of all; every row is
// handed back for its memory.
std::vector<DirEntry> keep_first_rows(Listing& listing, const std::vector<std::uint32_t>& first) {
    std::vector<DirEntry> kept;
    kept.reserve(first.size());
    for (std::uint32_t index : first) kept.push_back(std::move(listing.rows[index]));
    listing.whole_count = listing.rows.size();
    return std::exchange(listing.rows, std::move(kept));
}

// Names and folder marks tell the first rows of every order but those by size and by time.
bool names_tell_first_rows(const WorkerState& state) {
    return state.sort_order == SortOrder::Unset ||
           (state.sort_column != kSizeColumn && state.sort_column != kModifiedColumn);
}

// The details of the rows shown first, put in place of their names: false, and the names left
// as they were, when the guest did not answer for exactly those entries, or when one turns out
// not to be what its name said (a folder whose status cannot be read lists as a file): the
// whole listing would order it elsewhere.
bool fill_first_rows(Worker& worker, std::string_view path, std::vector<DirEntry>& names,
                     const std::vector<std::uint32_t>& first) {
    std::vector<std::string> asked;
    asked.reserve(first.size());
    for (std::uint32_t index : first) asked.push_back(names[index].name);
    auto details = call_answering_language(
        worker, [&](EngineSession& session) { return read_named_entries(session, path, asked); });
    if (!details || details->size() != first.size()) return false;
    for (std::size_t i = 0; i < first.size(); ++i)
        if ((*details)[i].name != asked[i] || (*details)[i].is_dir != names[first[i]].is_dir)
            return false;
    for (std::size_t i = 0; i < first.size(); ++i) names[first[i]] = std::move((*details)[i]);
    return true;
}

}  // namespace

MaybeError show_guest_folder(Worker& worker, std::string_view path, std::vector<Crumb> crumbs,
                             std::size_t category) {
    // The photos in hand are of the folder being left: their reads and decodes would take the
    // processor from this folder's listing (the maker's lower priority does not hold against
    // the guest, another process).
    if (worker.state.thumbnail_maker) worker.state.thumbnail_maker->forget_waiting();
    Listing& listing = *worker.state.listing;
    if (auto kept = worker.state.preview_mounts.take_listing(path)) {
        remake_crumb_labels(crumbs);
        show_rows(worker.state, std::move(crumbs), std::move(kept->rows), category);
        // Left in the order shown now, the rows are shown as they stand.
        post_listing(worker, "", false,
                     kept->order == shown_order(worker.state) ? RowsGiven::InOrder : RowsGiven::AsListed);
        return std::nullopt;
    }
    std::optional<ShownBefore> before;
    const ListingWait waiting(worker);
    // Memory written once already takes each listing in turn, the names' then the whole
    // listing's: a large folder's entries cost more in fresh memory's first writes than in
    // reading them.
    std::vector<DirEntry> spent = std::move(worker.state.spare_rows);
    if (names_tell_first_rows(worker.state)) {
        auto names = read_dir_names(worker, path, std::move(spent));
        if (!names) return names.error();
        const std::vector<std::uint32_t> first = first_rows_shown(worker.state, *names, true);
        if (!first.empty() && fill_first_rows(worker, path, *names, first)) {
            // The language may have changed while the disk was read.
            remake_crumb_labels(crumbs);
            before = take_shown(listing);
            show_rows(worker.state, crumbs, std::move(*names), category);
            post_first_rows(worker, first, "");
            // Until the whole listing comes the listing holds the rows the window shows: a
            // change of language answered meanwhile draws them again. The names' memory takes
            // the whole listing.
            spent = keep_first_rows(listing, first);
        } else {
            spent = std::move(*names);
        }
    }
    auto rows = read_dir_listing_as_listed(worker, path, std::move(spent));
    if (!rows) {
        if (before) {
            // The first rows drawn go again: the folder before is shown as it was.
            put_back(listing, std::move(*before));
            post_listing(worker, "");
        }
        return rows.error();
    }
    const bool first_rows_posted = before.has_value();
    remake_crumb_labels(crumbs);
    show_rows(worker.state, std::move(crumbs), std::move(*rows), category);
    post_listing(worker, "", false, RowsGiven::AsListed, first_rows_posted);
    // The folder left before the first rows took its place.
    if (before)
        leave_rows(worker.state, before->crumbs, std::move(before->rows), true, before->category, before->rows_order);
    return std::nullopt;
}

}  // namespace apps
