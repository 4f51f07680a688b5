#include "engine/core/user_shares.hpp"

namespace engine {

bool share_allows(const ShareRules& rules, uid_t user, std::uint64_t all, std::uint64_t mine, std::uint64_t more) {
    const auto fits = [&](std::uint64_t limit) { return all <= limit && more <= limit - all; };
    if (user == 0) return fits(rules.total);
    if (mine > rules.per_user || more > rules.per_user - mine) return false;
    const std::uint64_t kept = rules.kept_for_root + (mine + more > rules.newcomer ? rules.kept_for_newcomers : 0);
    return rules.total >= kept && fits(rules.total - kept);
}

bool UserShares::take(uid_t user, std::uint64_t more) {
    std::lock_guard g(lock_);
    auto found = by_user_.find(user);
    const std::uint64_t mine = found == by_user_.end() ? 0 : found->second;
    if (!share_allows(rules_, user, all_, mine, more)) return false;
    all_ += more;
    by_user_[user] = mine + more;
    return true;
}

void UserShares::give_back(uid_t user, std::uint64_t amount) {
    std::lock_guard g(lock_);
    auto found = by_user_.find(user);
    if (found == by_user_.end()) return;
    const std::uint64_t back = amount < found->second ? amount : found->second;
    found->second -= back;
    all_ -= back;
    if (found->second == 0) by_user_.erase(found);
}

std::uint64_t UserShares::held_by(uid_t user) const {
    std::lock_guard g(lock_);
    auto found = by_user_.find(user);
    return found == by_user_.end() ? 0 : found->second;
}

std::uint64_t UserShares::held() const {
    std::lock_guard g(lock_);
    return all_;
}

bool ShareHold::grow(std::uint64_t more) {
    if (!shares_ || !shares_->take(user_, more)) return false;
    amount_ += more;
    return true;
}

void ShareHold::release() {
    if (shares_ && amount_ > 0) shares_->give_back(user_, amount_);
    amount_ = 0;
}

}  // namespace engine
