// The partitions a signature search found: one row per start offset, captioned for the list the
// user opens them from. A running search adds the rows of new hits as they come.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "apps/recovery/worker/worker_state.hpp"
#include "qvproto/text_map.hpp"

namespace apps {

// Rows in record order; unknown types, bad starts and repeated starts are left out.
std::vector<FoundRow> found_partition_rows(std::span<const qvproto::TextMap> found);

struct SplitFoundRows {
    std::vector<FoundRow> known;   // start at a partition the disk already lists
    std::vector<FoundRow> others;
};
SplitFoundRows split_known_partitions(std::vector<FoundRow> rows,
                                      std::span<const std::uint64_t> known_starts);

// The list shown at the end of a search: new finds first, then the existing partitions,
// which say so in their caption.
std::vector<FoundRow> finder_list_rows(std::vector<FoundRow> rows,
                                       std::span<const std::uint64_t> known_starts);

}  // namespace apps
