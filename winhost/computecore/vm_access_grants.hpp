// Which host files each VM id may use; a VM starts only with its files granted.
#pragma once

#include <string>

namespace computecore {

void grant_vm_access(const std::string& vm_id, const std::string& path);
void revoke_vm_access(const std::string& vm_id, const std::string& path);
bool has_vm_access(const std::string& vm_id, const std::string& path);

}  // namespace computecore
