/*
 * Decides whether a user may take more of a bounded resource and keeps the books on who holds
 * what. A ShareHold asks its UserShares, which tests the request with share_allows and books it in
 * the same locked step, and release gives back the amount the hold has summed up. Under lock_,
 * all_ stays the sum of the map's amounts and counted_ the sum of their beyond_floor parts, so a
 * change to one amount must change both.
 */
#include "engine/core/user_shares.hpp"

namespace engine {

std::uint64_t beyond_floor(const ShareRules& rules, uid_t user, std::uint64_t held) {
    if (user == 0) return held;
    return held > rules.floor ? held - rules.floor : 0;
}

bool share_allows(const ShareRules& rules, uid_t user, std::uint64_t all, std::uint64_t mine, std::uint64_t more,
                  std::uint64_t roots) {
    const auto fits = [&](std::uint64_t limit, std::uint64_t counted) { return all <= limit && counted <= limit - all; };
    if (user == 0) return fits(rules.total, more);
    // Subtracting instead of adding keeps the test from wrapping: mine <= per_user is already
    // known when per_user - mine is computed.
    if (mine > rules.per_user || more > rules.per_user - mine) return false;
    // With floor 4, mine 3 and more 3, only 2 units count. A request that stays inside the floor
    // counts 0 and passes even when the total is used up.
    const std::uint64_t counted = beyond_floor(rules, user, mine + more) - beyond_floor(rules, user, mine);
    if (counted == 0) return true;
    const std::uint64_t kept_for_root = rules.kept_for_root > roots ? rules.kept_for_root - roots : 0;
    // With kept_for_root 2 and one unit held by root, 1 unit stays kept. The newcomers' part is
    // kept as well once the request would lift the user above `newcomer`.
    const std::uint64_t kept = kept_for_root + (mine + more > rules.newcomer ? rules.kept_for_newcomers : 0);
    return rules.total >= kept && fits(rules.total - kept, counted);
}

bool UserShares::take(uid_t user, std::uint64_t more) {
    std::lock_guard g(lock_);
    return take_locked(user, more);
}

bool UserShares::take_by(uid_t user, std::uint64_t more, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock g(lock_);
    // The predicate itself books the share, so a true result means it is already taken. At the
    // deadline it is tried one last time.
    return given_back_.wait_until(g, deadline, [&] { return take_locked(user, more); });
}

bool UserShares::take_locked(uid_t user, std::uint64_t more) {
    auto found = by_user_.find(user);
    const std::uint64_t mine = found == by_user_.end() ? 0 : found->second;
    const auto roots = by_user_.find(0);
    if (!share_allows(rules_, user, counted_, mine, more, roots == by_user_.end() ? 0 : roots->second)) return false;
    all_ += more;
    counted_ += beyond_floor(rules_, user, mine + more) - beyond_floor(rules_, user, mine);
    by_user_[user] = mine + more;
    return true;
}

void UserShares::give_back(uid_t user, std::uint64_t amount) {
    std::lock_guard g(lock_);
    auto found = by_user_.find(user);
    if (found == by_user_.end()) return;
    // Waiters need lock_ to test again, so they see the amounts as reduced below.
    given_back_.notify_all();
    // Giving back more than is held gives back just what is held, so the sums cannot wrap.
    const std::uint64_t back = amount < found->second ? amount : found->second;
    counted_ -= beyond_floor(rules_, user, found->second) - beyond_floor(rules_, user, found->second - back);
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

bool ShareHold::grow_by(std::uint64_t more, std::chrono::steady_clock::time_point deadline) {
    if (!shares_ || !shares_->take_by(user_, more, deadline)) return false;
    amount_ += more;
    return true;
}

void ShareHold::release() {
    if (shares_ && amount_ > 0) shares_->give_back(user_, amount_);
    amount_ = 0;
}

}  // namespace engine
