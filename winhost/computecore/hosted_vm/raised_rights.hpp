// What the guest may not do to any file, as a share on the real platform keeps no such bits:
// give it set-user-id or set-group-id (by a mode change or at creation), or file capabilities.
#pragma once

namespace hosted_vm {

// Applies to this process and all it runs; false with errno when it cannot be applied.
bool forbid_raising_rights();

}  // namespace hosted_vm
