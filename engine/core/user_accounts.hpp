// Which account an OS user of the pipe belongs to, for the engine's shares. One login may own
// subordinate ranges of uids (/etc/subuid, /etc/subgid: rootless containers map up to 65,536 of
// them), each a separate uid to the pipe's peer credentials; they all count as their owner's, so
// one person holds one share however many uids it runs processes as. A uid with a login of its
// own (an entry of the user database) is its own account, also inside another login's range.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace engine {

// The files are read with bounds: only their first kSubordinateFileBytes, and at most
// kMostSubordinateRanges ranges in all.
inline constexpr std::size_t kSubordinateFileBytes = 1 << 20;
inline constexpr std::size_t kMostSubordinateRanges = 16'384;

struct SubordinateRange {
    uid_t first = 0;
    std::uint64_t count = 0;
    uid_t account = 0;  // the owner's uid; the range's first uid when the owner is root or unknown
};

// The ranges of one subordinate-id file's text ("owner:first:count" lines; the owner a name or a
// uid). `uid_of_name` finds a login name's uid (false when there is no such user).
std::vector<SubordinateRange> parse_subordinate_ranges(std::string_view text,
                                                       bool (*uid_of_name)(const std::string&, uid_t&));

// Whether the machine's user database has an entry for `uid`.
bool uid_has_login(uid_t uid);

class UserAccounts {
public:
    explicit UserAccounts(std::vector<std::filesystem::path> files) : files_(std::move(files)) {}
    // `has_login` tells whether a uid has an entry of its own in the user database.
    UserAccounts(std::vector<std::filesystem::path> files, bool (*has_login)(uid_t))
        : files_(std::move(files)), has_login_(has_login) {}
    UserAccounts(const UserAccounts&) = delete;
    UserAccounts& operator=(const UserAccounts&) = delete;

    // The account `uid` counts as: itself when it has a login, else its range's owner, else
    // itself. Root is root alone: a range of root's never counts as root, so no subordinate uid
    // takes root's part.
    uid_t account_of(uid_t uid);

private:
    void reload_if_changed();

    const std::vector<std::filesystem::path> files_;
    bool (*const has_login_)(uid_t) = uid_has_login;
    std::mutex lock_;
    std::chrono::steady_clock::time_point looked_{};
    std::string seen_;  // the files' identities and times at the last read
    std::vector<SubordinateRange> ranges_;  // sorted by first uid
};

}  // namespace engine
