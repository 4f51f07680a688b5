/*
 * Provides platform services on a POSIX system: per-user registry values, the data folder and log,
 * opening an address, local time, the machine's UUID, and text and version helpers. Registry calls
 * each build their store through hkcu(). append_log gets its folder from app_data_dir and its time
 * stamp from utc_offset_seconds and civil_date_from_unix. Registry strings are written with a
 * closing NUL, which reading takes off again.
 */
#include "apps/common/web/web_platform.hpp"

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "qvwin/base/host_paths.hpp"
#include "qvwin/registry/registry_store.hpp"

extern char** environ;

namespace apps::web_platform {
namespace {

namespace fs = std::filesystem;

// HKEY_CURRENT_USER of the simulated host: one hive per local user.
qvwin::RegistryStore hkcu() {
    // This name is used when the effective user has no password entry.
    std::string user = "user";
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
        user = pw->pw_name;
    }
    fs::path h = qvwin::host_root();
    return qvwin::RegistryStore(h / "registry" / "HKCU" / user, h / "run" / "registry" / "HKCU" / user,
                                h / "registry" / ".lock");
}

std::int64_t unix_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec < 0 ? 0 : ts.tv_sec;
}

}  // namespace

// A missing value, or one of the wrong type or size, falls back to the default: update checks on,
// beta and telemetry off.
bool check_updates_enabled() { return reg_get_dword(kSettingsKey, "CheckUpdates").value_or(1) != 0; }
bool beta_enabled() { return reg_get_dword(kSettingsKey, "Beta").value_or(0) != 0; }
bool telemetry_enabled() { return reg_get_dword(kSettingsKey, "Telemetry").value_or(0) != 0; }

std::optional<std::uint32_t> reg_get_dword(std::string_view key, std::string_view name) {
    auto value = hkcu().get_value(key, name);
    // The size must be checked before the copy below, which reads exactly four bytes.
    if (!value || value->type != qvwin::kRegDword || value->data.size() != 4) return std::nullopt;
    std::uint32_t number = 0;
    std::memcpy(&number, value->data.data(), 4);
    return number;
}

bool reg_set_dword(std::string_view key, std::string_view name, std::uint32_t value) {
    auto store = hkcu();
    std::string data(4, '\0');
    std::memcpy(data.data(), &value, 4);
    // The key is created first so that the value has a place to go; if that fails, nothing is
    // written and the result is false.
    return store.create_key(key, false) &&
           store.set_value(key, qvwin::RegistryValue{std::string(name), qvwin::kRegDword, data});
}

std::optional<std::string> reg_get_string(std::string_view key, std::string_view name) {
    auto value = hkcu().get_value(key, name);
    if (!value || value->type != qvwin::kRegSz) return std::nullopt;
    std::string text = std::move(value->data);
    // At most one closing NUL is removed, so a value stored without one comes back unchanged.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

bool reg_set_string(std::string_view key, std::string_view name, std::string_view text) {
    auto store = hkcu();
    std::string data(text);
    data.push_back('\0');
    return store.create_key(key, false) &&
           store.set_value(key, qvwin::RegistryValue{std::string(name), qvwin::kRegSz, data});
}

std::optional<fs::path> local_app_data() {
    if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr) return fs::path(local);
    if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr) {
        return fs::path(profile) / "AppData" / "Local";
    }
    return std::nullopt;
}

std::optional<fs::path> app_data_dir() {
    auto base = local_app_data();
    if (!base) return std::nullopt;
    fs::path folder = *base / "Kestrelvane" / "Recovery";
    std::error_code ec;
    // A failure to create the folder is not reported; the path is returned all the same.
    fs::create_directories(folder, ec);
    return folder;
}

void append_log(std::string_view message) {
    auto folder = app_data_dir();
    if (!folder) return;
    std::int64_t local = unix_now() + utc_offset_seconds();
    CivilDate date = civil_date_from_unix(local);
    // The remainder is brought into 0 to 86399 for times before 1970 too: -1 becomes 86399, which
    // prints as 23:59:59.
    std::int64_t in_day = ((local % 86'400) + 86'400) % 86'400;
    std::ofstream out(*folder / "app.log", std::ios::app | std::ios::binary);
    out << fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}\n", date.year, date.month, date.day,
                       in_day / 3600, in_day % 3600 / 60, in_day % 60, message);
}

void shell_open(std::string_view address) {
    bool allowed = address.starts_with("https://") &&
                   std::none_of(address.begin(), address.end(), [](char c) {
                       // Where char is signed, bytes above 0x7F would be negative and count as
                       // below 0x20; the cast prevents that.
                       auto u = static_cast<unsigned char>(c);
                       return u <= 0x20 || u == 0x7F || c == '"';
                   });
    if (!allowed) {
        append_log(fmt::format("open_url refused: {:?}", address));
        return;
    }
    // The opener gets the address as one argument; no shell reads it.
    std::string text(address);
    // posix_spawnp takes pointers to writable characters, hence an array instead of a literal.
    char opener[] = "xdg-open";
    char* argv[] = {opener, text.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) != 0) {
        append_log(fmt::format("open_url {:?}: xdg-open could not start", address));
        return;
    }
    // Waiting for the child keeps it from staying behind as a zombie, and the detached thread does
    // so without holding up the caller.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

std::int64_t utc_offset_seconds() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

CivilDate civil_date_from_unix(std::int64_t seconds) {
    // Rounds down where plain division rounds towards zero: -1 by 86400 gives -1, so the last
    // second of 1969 falls on the day before day 0.
    auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
    // Years are counted from 1 March, which puts the leap day at the end of the year. Adding
    // 719468 moves the start of counting from 1970-01-01 to 0000-03-01, and 146097 days make a
    // 400-year era. For 0 seconds, era is 4, doe 135080, yoe 369, doy 306 and mp 10, giving day 1
    // of month 1.
    std::int64_t z = floor_div(seconds, 86'400) + 719'468;
    std::int64_t era = floor_div(z, 146'097);
    std::int64_t doe = z - era * 146'097;
    std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February still belong to the March-based year before, so one is added: 369 +
    // 1600 + 1 = 1970.
    return CivilDate{yoe + 400 * era + (month <= 2 ? 1 : 0), month, day};
}

std::optional<std::string> smbios_system_uuid() {
    std::ifstream in("/sys/class/dmi/id/product_uuid");
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::string hex;
    std::copy_if(text.begin(), text.end(), std::back_inserter(hex), [](char c) { return c != '-'; });
    bool all_same = hex.size() == 32 && std::all_of(hex.begin(), hex.end(), [&](char c) {
                        return c == hex[0];
                    });
    // 36 characters that leave 32 without hyphens mean exactly four hyphens. One repeated
    // character and the two fixed texts are refused, so the caller gets nothing instead of an
    // identifier.
    if (text.size() != 36 || hex.size() != 32 || all_same ||
        text == "03000200-0400-0500-0006-000700080009" || text == "00020003-0004-0005-0006-000700080009") {
        return std::nullopt;
    }
    return text;
}

std::string tr(std::string_view text) { return std::string(text); }

std::string format_translated(std::string_view text, const std::vector<std::string>& args) {
    std::string pattern = tr(text);
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{') {
            std::size_t close = pattern.find('}', i);
            // Empty braces are not a placeholder and are copied as they stand, as are braces
            // around anything but digits.
            if (close != std::string::npos && close > i + 1) {
                std::string_view index(pattern.data() + i + 1, close - i - 1);
                if (std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                    std::size_t n = std::stoul(std::string(index));
                    // A number with no matching argument is dropped: {2} with two arguments adds
                    // nothing.
                    if (n < args.size()) out += args[n];
                    // The loop's own step then passes the closing brace. Inserted text is not
                    // scanned again, so braces inside an argument stay as they are.
                    i = close;
                    continue;
                }
            }
        }
        out.push_back(pattern[i]);
    }
    return out;
}

std::vector<std::uint64_t> parse_version_numbers(std::string_view text) {
    std::vector<std::uint64_t> numbers;
    std::size_t i = 0;
    while (i < text.size()) {
        // Any run of other characters separates numbers, so v2.10-rc3 gives 2, 10, 3.
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::uint64_t value = 0;
        bool overflow = false;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
            // Tested before multiplying, since the product would wrap silently:
            // 18446744073709551615 still fits, while a last digit of 6 overflows.
            if (value > (UINT64_MAX - digit) / 10) overflow = true;
            value = value * 10 + digit;
        }
        // An overflowing number becomes 0 but keeps its place, so the numbers after it are still
        // compared at their own positions.
        numbers.push_back(overflow ? 0 : value);
    }
    return numbers;
}

}  // namespace apps::web_platform
