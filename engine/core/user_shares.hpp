// Shares of one bounded resource between OS users. Any local user reaches the engine, so no
// ordinary user may take more than its part, and the last of the resource is kept: some for
// root (the administrators), some for users who hold little or nothing of it yet.
//
// The rule that lets every user in: each user may hold its `floor` whatever all others hold, and
// only what a user holds beyond its floor counts against the `total`. However many users pile up
// connections or watchers, root and a user that holds nothing still get in. The floors stay
// bounded all the same: only root can make a process of a uid that belongs to no account, and the
// uids of an account's subordinate ranges count as that account's (see user_accounts.hpp), so
// the floors add up to at most one per account of the machine. A resource with a hard total
// (drive slots) has no floor and keeps a part for newcomers instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace engine {

struct ShareRules {
    std::uint64_t total = 0;               // all users together, root included
    std::uint64_t per_user = 0;            // one ordinary user
    std::uint64_t kept_for_root = 0;       // taken by root only
    std::uint64_t kept_for_newcomers = 0;  // taken by ordinary users holding less than `newcomer`
    std::uint64_t newcomer = 0;
    std::uint64_t floor = 0;               // each ordinary user, outside the total
};

// What of `held` by `user` counts against the total: all of root's, an ordinary user's beyond
// its floor.
std::uint64_t beyond_floor(const ShareRules& rules, uid_t user, std::uint64_t held);

// Whether `user`, holding `mine` while what counts against the total is `all` (beyond_floor of
// each user's holding, added up) and root holds `roots`, may take `more`. What root holds comes
// out of the part kept for it first: root in the slot kept for it takes no ordinary user's.
bool share_allows(const ShareRules& rules, uid_t user, std::uint64_t all, std::uint64_t mine, std::uint64_t more,
                  std::uint64_t roots);

class UserShares {
public:
    explicit UserShares(ShareRules rules) : rules_(rules) {}
    UserShares(const UserShares&) = delete;
    UserShares& operator=(const UserShares&) = delete;

    // Takes `more` for `user`, or nothing when the rules do not allow it.
    bool take(uid_t user, std::uint64_t more);
    // The same, waiting until `deadline` for others to give enough back.
    bool take_by(uid_t user, std::uint64_t more, std::chrono::steady_clock::time_point deadline);
    void give_back(uid_t user, std::uint64_t amount);
    std::uint64_t held_by(uid_t user) const;
    std::uint64_t held() const;
    const ShareRules& rules() const { return rules_; }

private:
    const ShareRules rules_;
    bool take_locked(uid_t user, std::uint64_t more);
    mutable std::mutex lock_;
    std::condition_variable given_back_;
    std::uint64_t all_ = 0;
    std::uint64_t counted_ = 0;  // beyond the floors
    std::map<uid_t, std::uint64_t> by_user_;
};

// What one user holds of the shares, given back when it goes; it may grow.
class ShareHold {
public:
    ShareHold() = default;
    ShareHold(std::shared_ptr<UserShares> shares, uid_t user) : shares_(std::move(shares)), user_(user) {}
    ShareHold(ShareHold&& other) noexcept
        : shares_(std::move(other.shares_)), user_(other.user_), amount_(std::exchange(other.amount_, 0)) {}
    ShareHold& operator=(ShareHold&& other) noexcept {
        if (this != &other) {
            release();
            shares_ = std::move(other.shares_);
            user_ = other.user_;
            amount_ = std::exchange(other.amount_, 0);
        }
        return *this;
    }
    ShareHold(const ShareHold&) = delete;
    ShareHold& operator=(const ShareHold&) = delete;
    ~ShareHold() { release(); }

    // Takes `more` besides what is held, or nothing when the user's share has not that much left.
    bool grow(std::uint64_t more);
    bool grow_by(std::uint64_t more, std::chrono::steady_clock::time_point deadline);
    std::uint64_t amount() const { return amount_; }

private:
    void release();
    std::shared_ptr<UserShares> shares_;
    uid_t user_ = 0;
    std::uint64_t amount_ = 0;
};

}  // namespace engine
