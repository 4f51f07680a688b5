// The volumes the worker mounted read-only in the guest to browse them (a volume of the source, a
// found partition, a result image), by mount target, in the order they were mounted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "apps/common/engine_client/engine_session.hpp"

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
    void forget() { targets_.clear(); }

    std::size_t size() const { return targets_.size(); }
    bool empty() const { return targets_.empty(); }
    const std::vector<std::string>& targets() const { return targets_; }

private:
    std::vector<std::string> targets_;
};

}  // namespace apps
