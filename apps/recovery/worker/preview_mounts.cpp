/*
 * Keeps the guest's preview mounts and the listings read from them in step. Whenever a volume is
 * unmounted, the listings at or below its target are dropped first, and listings are kept or
 * handed out only for folders on a volume still held.
 */
#include "apps/recovery/worker/preview_mounts.hpp"

#include <algorithm>

namespace apps {
namespace {

void unmount_target(EngineSession& engine, const std::string& target) {
    // A failure leaves nothing to undo: the guest drops its mounts with the rescue.
    (void)guest_request(engine, qvproto::GuestOp::unmountExport, {{"target", target}});
}

}  // namespace

void PreviewMounts::unmount_after(EngineSession& engine, std::size_t kept) {
    // With three targets and `kept` 1, indexes 1 and 2 are unmounted and the first stays.
    for (std::size_t i = kept; i < targets_.size(); ++i) {
        listings_.forget_below(targets_[i]);
        unmount_target(engine, targets_[i]);
    }
    // The check matters when `kept` exceeds the size: resize would then add empty targets.
    if (targets_.size() > kept) targets_.resize(kept);
}

void PreviewMounts::unmount(EngineSession& engine, std::string_view target) {
    auto found = std::ranges::find(targets_, target);
    if (target.empty() || found == targets_.end()) return;
    // Moved out before the erase destroys the element, since both calls below still need the name.
    const std::string gone = std::move(*found);
    targets_.erase(found);
    listings_.forget_below(gone);
    unmount_target(engine, gone);
}

bool PreviewMounts::holds(std::string_view folder) const {
    return std::ranges::any_of(targets_, [&](const std::string& target) { return path_at_or_below(folder, target); });
}

void PreviewMounts::keep_listing(std::string folder, std::vector<DirEntry> rows, std::vector<DirEntry>& spare,
                                 std::optional<RowsOrder> order) {
    if (holds(folder)) return listings_.keep(std::move(folder), std::move(rows), spare, order);
    // Clearing keeps the capacity, so the larger buffer survives for reuse: rows with room for 500
    // replace a spare with room for 100.
    if (rows.capacity() > spare.capacity()) {
        rows.clear();
        spare = std::move(rows);
    }
}

std::optional<KeptRows> PreviewMounts::take_listing(std::string_view folder) {
    if (!holds(folder)) return std::nullopt;
    return listings_.take(folder);
}

}  // namespace apps
