/*
 * Maps a uid from a subordinate range back to the account that holds the range. Lookups share a
 * cached, sorted list of ranges guarded by lock_; at most once a second a lookup compares the
 * files' stat results with the last ones seen, and parses the files again only if they differ.
 * Whether the uid has a login of its own is asked last, after the lock is released.
 */
#include "engine/core/user_accounts.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>

#include <fmt/format.h>

namespace engine {
namespace {

// The files change seldom (an administrator adds a user); a look at them costs a stat.
constexpr std::chrono::seconds kLookInterval{1};

// The whole text must be a number: "100x" parses as 100 but fails the end check, and a value too
// large for Number fails on ec. After a false result value may still have been overwritten.
template <typename Number>
bool number_of(std::string_view text, Number& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool uid_of_login(const std::string& name, uid_t& uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
    uid = found->pw_uid;
    return true;
}

// A file that cannot be opened gives a gcount of 0, hence empty text and no ranges.
std::string read_bounded(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(kSubordinateFileBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return text;
}

}  // namespace

bool uid_has_login(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    return ::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr;
}

std::vector<SubordinateRange> parse_subordinate_ranges(std::string_view text,
                                                       bool (*uid_of_name)(const std::string&, uid_t&)) {
    std::vector<SubordinateRange> ranges;
    while (!text.empty() && ranges.size() < kMostSubordinateRanges) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto first_colon = line.find(':');
        // Without a first colon the search starts at the line's end and finds nothing, so the one
        // check on second_colon rejects both cases.
        const auto second_colon = line.find(':', first_colon == std::string_view::npos ? line.size() : first_colon + 1);
        if (line.empty() || line.front() == '#' || second_colon == std::string_view::npos) continue;
        const std::string owner(line.substr(0, first_colon));
        SubordinateRange range;
        if (!number_of(line.substr(first_colon + 1, second_colon - first_colon - 1), range.first) ||
            !number_of(line.substr(second_colon + 1), range.count) || range.count == 0 || range.first == 0)
            continue;
        uid_t owner_uid = 0;
        const bool known = number_of(std::string_view(owner), owner_uid) || uid_of_name(owner, owner_uid);
        // A range of root or of an unknown owner is grouped under its own first uid:
        // "root:200000:65536" gives account 200000. As a first of 0 was rejected above, the
        // account is never 0.
        range.account = known && owner_uid != 0 ? owner_uid : range.first;
        ranges.push_back(range);
    }
    return ranges;
}

uid_t UserAccounts::account_of(uid_t uid) {
    if (uid == 0) return 0;
    uid_t owner = uid;
    {
        std::lock_guard g(lock_);
        reload_if_changed();
        for (const auto& range : ranges_) {
            // The ranges are sorted by first, so no later one can match. Past this check the
            // subtraction below cannot wrap: for first 100000 and count 65536, uid 165535 gives
            // 65535 and matches, 165536 does not.
            if (range.first > uid) break;
            if (uid - range.first < range.count) {
                owner = range.account;
                break;
            }
        }
    }
    // Asked outside the lock: the user database may be a network service.
    return owner == uid || has_login_(uid) ? uid : owner;
}

void UserAccounts::reload_if_changed() {
    const auto now = std::chrono::steady_clock::now();
    // A default time_point means no look has happened yet, so the first call goes on to read the
    // files.
    if (looked_ != std::chrono::steady_clock::time_point{} && now - looked_ < kLookInterval) return;
    looked_ = now;
    std::string seen;
    for (const auto& file : files_) {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) {
            // A missing file leaves its own mark, so its appearing or vanishing also changes the
            // string.
            seen += "-;";
            continue;
        }
        seen += fmt::format("{}:{}:{}:{}.{};", info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                            info.st_mtim.tv_nsec);
    }
    if (seen == seen_) return;
    seen_ = std::move(seen);
    ranges_.clear();
    for (const auto& file : files_) {
        auto found = parse_subordinate_ranges(read_bounded(file), uid_of_login);
        // The limit holds for all files together, earlier files filling it first.
        const std::size_t room = kMostSubordinateRanges - std::min(kMostSubordinateRanges, ranges_.size());
        ranges_.insert(ranges_.end(), found.begin(), found.begin() + static_cast<std::ptrdiff_t>(std::min(room, found.size())));
    }
    std::ranges::sort(ranges_, {}, &SubordinateRange::first);
}

}  // namespace engine
