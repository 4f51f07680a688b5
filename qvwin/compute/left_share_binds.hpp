// Share binds that an ended hosted VM left in the host's mount table (H/vm/<vm id>/plan9/...): a
// launcher that was killed never took them down. A running VM has none there: its shares live
// only in its own mount namespace.
#pragma once

#include <cstddef>

namespace qvwin {

// Detaches them, inner mounts first; the number detached.
std::size_t detach_left_share_binds();

}  // namespace qvwin
