#include "apps/recovery/worker/results_ordering.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>
#include <tuple>

#include "apps/common/base/large_pages.hpp"
#include "apps/common/base/radix_sort.hpp"
#include "apps/common/engine_client/engine_session.hpp"
#include "apps/common/text/names.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"

namespace apps {
namespace {

std::weak_ordering reversed_if(std::weak_ordering order, bool descending) {
    return descending ? 0 <=> order : order;
}

// What one row is compared by, worked out once per row so that a comparison costs no parsing.
struct RowKey {
    // The name split as natural order splits it: "disk" and 10 of "disk10".
    std::string_view name_text{};
    // The first eight bytes of name_text, zero-padded, most significant first: two names that
    // differ there compare as these numbers do, without reading the names themselves.
    std::uint64_t name_lead = 0;
    std::uint64_t name_number = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint32_t index = 0;
    bool is_dir = false;
};

std::weak_ordering compare_keys(const RowKey& a, const RowKey& b, std::uint64_t column,
                                bool descending) {
    if (a.is_dir != b.is_dir) return a.is_dir ? std::weak_ordering::less : std::weak_ordering::greater;
    switch (column) {
        case kSizeColumn: return reversed_if(a.size <=> b.size, descending);
        case kModifiedColumn: return reversed_if(a.mtime <=> b.mtime, descending);
        default: {
            std::weak_ordering order = a.name_lead != b.name_lead ? a.name_lead <=> b.name_lead
                                                                   : a.name_text <=> b.name_text;
            if (order == 0) order = a.name_number <=> b.name_number;
            return reversed_if(order, descending);
        }
    }
}

RowKey key_of(const DirEntry& row, std::uint64_t column) {
    RowKey key{.size = row.size, .is_dir = row.is_dir};
    if (column == kModifiedColumn) {
        key.mtime = entry_mtime_seconds(row).value_or(0);
    } else if (column != kSizeColumn) {
        std::tie(key.name_text, key.name_number) = split_trailing_number(row.name);
        for (std::size_t i = 0; i < 8; ++i)
            key.name_lead = key.name_lead << 8 |
                            (i < key.name_text.size() ? static_cast<unsigned char>(key.name_text[i]) : 0U);
    }
    return key;
}

std::vector<RowKey> keys_of(const std::vector<DirEntry>& rows, std::uint64_t column) {
    std::vector<RowKey> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        keys.push_back(key_of(rows[i], column));
        keys.back().index = static_cast<std::uint32_t>(i);
    }
    return keys;
}

// Equal keys keep their order through the index, without the buffer of a stable sort.
template <std::uint64_t Column>
auto key_less(bool descending) {
    return [descending](const RowKey& a, const RowKey& b) {
        const std::weak_ordering order = compare_keys(a, b, Column, descending);
        return order < 0 || (order == 0 && a.index < b.index);
    };
}

// Runs `sort` with the comparison of `column`, chosen once and not at every comparison.
template <typename Sort>
void with_key_less(std::uint64_t column, bool descending, Sort&& sort) {
    switch (column) {
        case kSizeColumn: return sort(key_less<kSizeColumn>(descending));
        case kModifiedColumn: return sort(key_less<kModifiedColumn>(descending));
        default: return sort(key_less<0>(descending));
    }
}

std::vector<std::uint32_t> indices_of(const std::vector<RowKey>& keys, std::size_t count) {
    std::vector<std::uint32_t> order;
    order.reserve(count);
    for (std::size_t i = 0; i < count; ++i) order.push_back(keys[i].index);
    return order;
}

// A row's index with one number that orders it by the column; for sorting large folders by
// bytes instead of by comparisons.
struct PackedKey {
    std::uint64_t key = 0;
    std::uint32_t index = 0;
};

// A name as three numbers in order of weight: its text's first sixteen bytes, zero-padded,
// then its trailing number. They order names as the whole comparison does unless both texts
// share those bytes and one goes on beyond them.
struct NameKey {
    std::uint64_t lead = 0;
    std::uint64_t next = 0;
    std::uint64_t number = 0;
    std::uint32_t index = 0;
    bool long_text = false;
    bool folder = false;
};

std::uint64_t packed_key(const DirEntry& row, std::uint64_t column, bool descending) {
    std::uint64_t key = column == kSizeColumn
                            ? row.size
                            // Signed seconds in unsigned order.
                            : static_cast<std::uint64_t>(entry_mtime_seconds(row).value_or(0)) ^
                                  (1ULL << 63);
    return descending ? ~key : key;
}

std::uint64_t text_bytes(std::string_view text, std::size_t from) {
    std::uint64_t word = 0;
    for (std::size_t i = from; i < from + 8; ++i)
        word = word << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0U);
    return word;
}

NameKey name_key(const DirEntry& row, bool descending) {
    auto [text, number] = split_trailing_number(row.name);
    // A zero byte in the text would read as padding.
    NameKey key{text_bytes(text, 0), text_bytes(text, 8), number, 0,
                text.size() > 16 || text.find('\0') != std::string_view::npos};
    if (descending) {
        key.lead = ~key.lead;
        key.next = ~key.next;
        key.number = ~key.number;
    }
    return key;
}

// Names whose first sixteen bytes are alike while one goes on: put in order by the whole
// comparison.
void order_long_names(const std::vector<DirEntry>& rows, std::span<NameKey> sorted,
                      bool descending) {
    const auto less = key_less<kNameColumn>(descending);
    std::vector<RowKey> tied;
    reorder_alike_runs(sorted, [&](std::span<NameKey> run) {
        tied.clear();
        for (const NameKey& key : run) {
            tied.push_back(key_of(rows[key.index], kNameColumn));
            tied.back().index = key.index;
        }
        std::sort(tied.begin(), tied.end(), less);
        for (std::size_t i = 0; i < run.size(); ++i) run[i].index = tied[i].index;
    });
}

// Folders ahead of files, each in the order of the rows, then each part sorted stably by
// `sort`; the rows' indices in the end.
template <typename Key, typename MakeKey, typename Sort>
std::vector<std::uint32_t> order_by_parts(const std::vector<DirEntry>& rows, MakeKey make_key,
                                          Sort sort) {
    std::vector<Key> keys(rows.size());
    std::size_t folders = 0;
    for (const DirEntry& row : rows) folders += row.is_dir ? 1 : 0;
    std::size_t next_folder = 0;
    std::size_t next_file = folders;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Key& key = keys[rows[i].is_dir ? next_folder++ : next_file++];
        key = make_key(rows[i]);
        key.index = static_cast<std::uint32_t>(i);
    }
    std::vector<Key> buffer;
    sort(std::span(keys).first(folders), buffer);
    sort(std::span(keys).subspan(folders), buffer);
    std::vector<std::uint32_t> order;
    order.reserve(keys.size());
    for (const Key& key : keys) order.push_back(key.index);
    return order;
}

}  // namespace

std::weak_ordering compare_rows(const DirEntry& a, const DirEntry& b, std::uint64_t column,
                                bool descending) {
    return compare_keys(key_of(a, column), key_of(b, column), column, descending);
}

std::vector<std::uint32_t> sorted_row_order(const std::vector<DirEntry>& rows, std::uint64_t column,
                                            bool descending) {
    // Equal keys keep the rows' order: each sort by bytes is stable.
    if (column == kSizeColumn || column == kModifiedColumn) {
        return order_by_parts<PackedKey>(
            rows, [&](const DirEntry& row) { return PackedKey{packed_key(row, column, descending)}; },
            [](std::span<PackedKey> part, std::vector<PackedKey>& buffer) {
                radix_sort(part, buffer, [](const PackedKey& k) { return k.key; });
            });
    }
    return order_by_parts<NameKey>(
        rows, [&](const DirEntry& row) { return name_key(row, descending); },
        [&](std::span<NameKey> part, std::vector<NameKey>& buffer) {
            radix_sort(part, buffer, [](const NameKey& k) { return k.number; });
            radix_sort(part, buffer, [](const NameKey& k) { return k.next; });
            radix_sort(part, buffer, [](const NameKey& k) { return k.lead; });
            order_long_names(rows, part, descending);
        });
}

std::vector<std::uint32_t> first_rows_in_order(const std::vector<DirEntry>& rows,
                                               std::uint64_t column, bool descending,
                                               std::size_t count) {
    std::vector<RowKey> keys = keys_of(rows, column);
    count = std::min(count, keys.size());
    with_key_less(column, descending, [&keys, count](auto less) {
        std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(count),
                          keys.end(), less);
    });
    return indices_of(keys, count);
}

std::vector<std::uint32_t> first_rows_as_listed(const std::vector<DirEntry>& rows,
                                                std::uint64_t column, bool descending,
                                                std::size_t count) {
    if (column == kSizeColumn || column == kModifiedColumn) {
        std::vector<std::uint64_t> keys;
        keys.reserve(rows.size());
        for (const DirEntry& row : rows) keys.push_back(packed_key(row, column, descending));
        return first_dir_entries_by_key(rows, keys, count);
    }
    // By name: putting a folder of 300,000 in the folder order first came between its names and
    // its first rows. They are chosen by numbers side by side (the names' first sixteen bytes and
    // trailing number), then by whole names among the few not behind the count-th, and only those
    // are put in the folder order and then in the column's, equal rows keeping the first.
    count = std::min(count, rows.size());
    if (count == 0) return {};
    std::vector<NameKey> held;
    reserve_in_large_pages(held, rows.size());
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
        held.push_back(name_key(rows[i], false));
        held.back().index = i;
        held.back().folder = rows[i].is_dir;
    }
    // Ahead by those numbers alone: a name beyond its sixteen bytes stands behind the one that is
    // only those bytes and level with every other such name, as the whole comparison would allow.
    const auto ahead = [descending](const NameKey& a, const NameKey& b) {
        if (a.folder != b.folder) return a.folder;
        const auto numbers = [](const NameKey& k) {
            return std::tuple(k.lead, k.next, k.long_text, k.long_text ? 0 : k.number);
        };
        return descending ? numbers(b) < numbers(a) : numbers(a) < numbers(b);
    };
    std::nth_element(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count - 1),
                     held.end(), ahead);
    const NameKey last = held[count - 1];
    std::erase_if(held, [&](const NameKey& key) { return ahead(last, key); });
    std::vector<RowKey> keys;
    keys.reserve(held.size());
    for (const NameKey& key : held) {
        keys.push_back(key_of(rows[key.index], column));
        keys.back().index = key.index;
    }
    const auto whole_ahead = [column, descending](const RowKey& a, const RowKey& b) {
        return compare_keys(a, b, column, descending) < 0;
    };
    if (keys.size() > count) {
        std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(count - 1),
                         keys.end(), whole_ahead);
        const RowKey whole_last = keys[count - 1];
        std::erase_if(keys, [&](const RowKey& key) { return whole_ahead(whole_last, key); });
    }
    std::vector<std::uint32_t> candidates = indices_of(keys, keys.size());
    order_as_folder(rows, candidates);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        keys[i] = key_of(rows[candidates[i]], column);
        keys[i].index = candidates[i];
    }
    std::stable_sort(keys.begin(), keys.end(), whole_ahead);
    return indices_of(keys, count);
}

void sort_rows(std::vector<DirEntry>& rows, std::uint64_t column, bool descending) {
    if (rows.size() < 2) return;
    std::vector<DirEntry> sorted;
    sorted.reserve(rows.size());
    for (std::uint32_t index : sorted_row_order(rows, column, descending))
        sorted.push_back(std::move(rows[index]));
    rows = std::move(sorted);
}

bool next_sort_descending(bool order_set, bool ascending_now, std::uint64_t column_now,
                          std::uint64_t clicked) {
    return order_set && ascending_now && column_now == clicked;
}

void sort_listing(Worker& worker, std::size_t column) {
    WorkerState& state = worker.state;
    bool descending = next_sort_descending(state.sort_order != SortOrder::Unset,
                                           state.sort_order == SortOrder::Ascending,
                                           state.sort_column, column);
    state.sort_column = column;
    state.sort_order = descending ? SortOrder::Descending : SortOrder::Ascending;
    if (state.listing) {
        // Row indices change meaning.
        state.listing->focus.reset();
        state.listing->selection.clear();
    }
    post_listing(worker, {}, true);
}

}  // namespace apps
