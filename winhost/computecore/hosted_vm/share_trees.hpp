// The Plan9 shares as the hosted guest gets them. A share on the real platform carries no owner
// and no set-user-id; here the guest's root would be a host id inside the user's folder. So each
// share is copied on the host side as a detached mount (the folder may be named by a held handle,
// /proc/<pid>/fd/<n>, which only the host's namespace can resolve), idmapped so that what the
// guest's root makes belongs to the share folder's owner, nosuid and nodev, and attached only
// inside the VM's own mount namespace: nothing of it enters the host's mount table.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "winhost/computecore/hosted_vm/launch_args.hpp"

namespace hosted_vm {

class ShareTrees {
public:
    ShareTrees() = default;
    ShareTrees(const ShareTrees&) = delete;
    ShareTrees& operator=(const ShareTrees&) = delete;
    ~ShareTrees();

    // Copies every share of the launch; on the host side, before the VM's namespaces exist. What
    // the host ids `uid` and `gid` (the guest's root) make there belongs to the share's owner.
    std::expected<void, std::string> make(const std::vector<Share>& shares, uid_t uid = 0, gid_t gid = 0);
    // Attaches share `index` at `target` (in the caller's mount namespace).
    std::expected<void, std::string> attach(std::size_t index, const std::string& target) const;
    // The copy of share `index` (its root), valid while this lives.
    int tree(std::size_t index) const { return trees_.at(index); }

  private:
    std::vector<int> trees_;
};

}  // namespace hosted_vm
