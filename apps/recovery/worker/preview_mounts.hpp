// The volumes the worker mounted read-only in the guest to browse them (a volume of the source, a
// found partition, a result image), by mount target, in the order they were mounted, with the
// listings of their folders already read (see kept_listings.hpp), which go with their volume.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "apps/common/engine_client/engine_session.hpp"
#include "apps/recovery/worker/kept_listings.hpp"

namespace apps {

class PreviewMounts {
public:
    void add(std::string target) { targets_.push_back(std::move(target)); }
    // Unmounts those mounted after the first `kept`, in the order they were mounted.
    void unmount_after(EngineSession& engine, std::size_t kept);
    void unmount_all(EngineSession& engine) { unmount_after(engine, 0); }
    // Unmounts the one at `target`, when it is one of these.
    void unmount(EngineSession& engine, std::string_view target);
    // Forgets them without unmounting: the guest drops them with the rescue.
    void forget() {
        targets_.clear();
        listings_.clear();
    }

    // Keeps the rows of a folder left, when it lies on one of these volumes; otherwise, or when
    // they do not fit, their memory goes to `spare` (see KeptListings::keep).
    void keep_listing(std::string folder, std::vector<DirEntry> rows, std::vector<DirEntry>& spare,
                      std::optional<RowsOrder> order = std::nullopt);
    // The rows of a folder of one of these volumes read before, taken out; none when not kept.
    std::optional<KeptRows> take_listing(std::string_view folder);
    const KeptListings& listings() const { return listings_; }

    std::size_t size() const { return targets_.size(); }
    bool empty() const { return targets_.empty(); }
    const std::vector<std::string>& targets() const { return targets_; }

private:
    bool holds(std::string_view folder) const;

    std::vector<std::string> targets_;
    KeptListings listings_;
};

}  // namespace apps
