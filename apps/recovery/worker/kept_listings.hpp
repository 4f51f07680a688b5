// The listings of folders already read on volumes served read-only, kept for a folder opened
// again: nothing changes an entry's status while its volume is served read-only, so the folder is
// shown from what was read. Bounded by the memory the rows take; the least recently left go first.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/common/guest/guest_listing.hpp"
#include "apps/recovery/worker/rows_order.hpp"

namespace apps {

// What the kept rows may take, strings and all: two folders of 100,000 entries.
inline constexpr std::size_t kKeptListingBytes = 48u << 20;

// A folder's rows as they were left, and the order they stood in (none: one not known).
struct KeptRows {
    std::vector<DirEntry> rows;
    std::optional<RowsOrder> order;
};

class KeptListings {
public:
    explicit KeptListings(std::size_t byte_limit = kKeptListingBytes) : byte_limit_(byte_limit) {}

    // Keeps the rows of `folder`, standing in `order`. Rows that do not fit, and those the least
    // recently left that make room for them, go to `spare` as emptied memory (the largest kept).
    void keep(std::string folder, std::vector<DirEntry> rows, std::vector<DirEntry>& spare,
              std::optional<RowsOrder> order = std::nullopt);
    // The rows of `folder`, taken out (kept again when the folder is left); none when not kept.
    std::optional<KeptRows> take(std::string_view folder);
    // Forgets the folders at and below `root`.
    void forget_below(std::string_view root);
    void clear();

    std::size_t bytes() const { return bytes_; }
    std::size_t size() const { return kept_.size(); }

private:
    struct Kept {
        std::string folder;
        std::vector<DirEntry> rows;
        std::optional<RowsOrder> order;
        std::size_t bytes = 0;
    };
    void drop(std::list<Kept>::iterator at, std::vector<DirEntry>* spare);

    std::size_t byte_limit_;
    std::size_t bytes_ = 0;
    std::list<Kept> kept_;  // the most recently left first
};

// The memory rows take: the entries and what their texts hold beyond the entries themselves (the
// room beyond the entries is not counted: a kept listing gives up most of it).
std::size_t rows_bytes(const std::vector<DirEntry>& rows);

// Whether `path` is `root` or lies below it, piece by piece.
bool path_at_or_below(std::string_view path, std::string_view root);

}  // namespace apps
