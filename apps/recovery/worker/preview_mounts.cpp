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
    for (std::size_t i = kept; i < targets_.size(); ++i) unmount_target(engine, targets_[i]);
    if (targets_.size() > kept) targets_.resize(kept);
}

void PreviewMounts::unmount(EngineSession& engine, std::string_view target) {
    auto found = std::ranges::find(targets_, target);
    if (target.empty() || found == targets_.end()) return;
    const std::string gone = std::move(*found);
    targets_.erase(found);
    unmount_target(engine, gone);
}

}  // namespace apps
