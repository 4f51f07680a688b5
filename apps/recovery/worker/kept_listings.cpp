/*
 * Keeps folder rows in a list ordered by when they were left, within a byte limit. keep puts a
 * folder at the front and drops entries from the back until it fits, while take removes the entry
 * it hands out, so a folder must be kept again to stay. bytes_ has to equal the sum of the
 * entries' own counts, so each removal subtracts its count before the entry is erased.
 */
#include "apps/recovery/worker/kept_listings.hpp"

#include <algorithm>
#include <iterator>

namespace apps {
namespace {

// A text on the heap counts its terminating null too: a capacity of 40 adds 41 bytes.
std::size_t text_bytes(const std::string& text) {
    // Short texts live inside the entry.
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

// Hands the rows' memory to `spare` emptied, when it is more than `spare` has.
void give_spare(std::vector<DirEntry> rows, std::vector<DirEntry>& spare) {
    if (rows.capacity() <= spare.capacity()) return;
    // Clearing destroys the rows but leaves the vector's capacity, which is what the spare is for.
    rows.clear();
    spare = std::move(rows);
}

}  // namespace

std::size_t rows_bytes(const std::vector<DirEntry>& rows) {
    std::size_t bytes = rows.size() * sizeof(DirEntry);
    for (const DirEntry& row : rows)
        bytes += text_bytes(row.name) + text_bytes(row.path) + text_bytes(row.mtime) + text_bytes(row.type);
    return bytes;
}

bool path_at_or_below(std::string_view path, std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (!path.starts_with(root)) return false;
    // The slash test keeps "/ab" from lying below "/a". A root of "/" has its slash inside the
    // matched part, so it needs its own case.
    return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

void KeptListings::keep(std::string folder, std::vector<DirEntry> rows, std::vector<DirEntry>& spare,
                        std::optional<RowsOrder> order) {
    // The old entry goes first, so a folder is held once and its bytes don't count against its new
    // rows. It goes even if those turn out too large to keep.
    if (auto old = std::ranges::find(kept_, folder, &Kept::folder); old != kept_.end()) drop(old, &spare);
    const std::size_t bytes = rows_bytes(rows);
    if (bytes > byte_limit_) return give_spare(std::move(rows), spare);
    // A large listing's rows come with room for many more: that room takes the next listing, and
    // the rows are kept in room of their size.
    if (rows.capacity() > 2 * rows.size()) {
        std::vector<DirEntry> fitted;
        fitted.reserve(rows.size());
        std::move(rows.begin(), rows.end(), std::back_inserter(fitted));
        give_spare(std::move(rows), spare);
        rows = std::move(fitted);
    }
    while (bytes_ + bytes > byte_limit_ && !kept_.empty()) drop(std::prev(kept_.end()), &spare);
    bytes_ += bytes;
    kept_.push_front({std::move(folder), std::move(rows), order, bytes});
}

std::optional<KeptRows> KeptListings::take(std::string_view folder) {
    auto found = std::ranges::find(kept_, folder, &Kept::folder);
    if (found == kept_.end()) return std::nullopt;
    KeptRows rows{std::move(found->rows), found->order};
    bytes_ -= found->bytes;
    kept_.erase(found);
    return rows;
}

void KeptListings::forget_below(std::string_view root) {
    for (auto it = kept_.begin(); it != kept_.end();) {
        // Erasing from a list invalidates only the erased iterator, so the next one is taken
        // beforehand.
        auto next = std::next(it);
        if (path_at_or_below(it->folder, root)) drop(it, nullptr);
        it = next;
    }
}

void KeptListings::clear() {
    kept_.clear();
    bytes_ = 0;
}

void KeptListings::drop(std::list<Kept>::iterator at, std::vector<DirEntry>* spare) {
    bytes_ -= at->bytes;
    if (spare != nullptr) give_spare(std::move(at->rows), *spare);
    kept_.erase(at);
}

}  // namespace apps
