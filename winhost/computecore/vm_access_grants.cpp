/*
 * Keeps one in-memory table of granted paths per VM id. The three functions lock the same mutex
 * for their whole body, so they may be called from several threads; paths match only as identical
 * strings.
 */
#include "winhost/computecore/vm_access_grants.hpp"

#include <map>
#include <mutex>
#include <set>

namespace computecore {
namespace {

std::mutex grants_lock;
std::map<std::string, std::set<std::string>>& grants() {
    static std::map<std::string, std::set<std::string>> table;
    return table;
}

}  // namespace

void grant_vm_access(const std::string& vm_id, const std::string& path) {
    std::lock_guard lock(grants_lock);
    grants()[vm_id].insert(path);
}

void revoke_vm_access(const std::string& vm_id, const std::string& path) {
    std::lock_guard lock(grants_lock);
    auto found = grants().find(vm_id);
    if (found == grants().end()) return;
    found->second.erase(path);
    // An emptied set goes too, leaving no id without grants.
    if (found->second.empty()) grants().erase(found);
}

bool has_vm_access(const std::string& vm_id, const std::string& path) {
    std::lock_guard lock(grants_lock);
    // A find, since operator[] would add an entry for an unknown id.
    auto found = grants().find(vm_id);
    return found != grants().end() && found->second.contains(path);
}

}  // namespace computecore
