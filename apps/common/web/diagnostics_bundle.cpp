/*
 * Collects log files into one text, with the user name in home paths masked. The application log
 * comes first, then the logs found by walking the engine's data folder. Each file is read whole,
 * converted, redacted and only then cut to its tail. A file that cannot be opened is left out, and
 * folder errors are taken as error codes, so one bad entry does not stop the rest.
 */
#include "apps/common/web/diagnostics_bundle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/web/machine_identity.hpp"
#include "apps/common/web/product_info.hpp"
#include "apps/common/web/web_text.hpp"
#include "qvproto/utf8.hpp"
#include "qvwin/base/known_folders.hpp"

namespace apps {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileTailBytes = 153'600;
// Bounds the folders waiting at one moment, not the total visited.
constexpr std::size_t kPendingFolderLimit = 16;
constexpr std::string_view kUserPlaceholder = "<user>";

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives no value, while an empty one gives an empty string and so
    // still gets its title in the bundle.
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Every "*.log" below the engine's data folder, newest first.
std::vector<fs::path> engine_logs() {
    fs::path root = qvwin::program_data_folder() / "Kestrelvane";
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        // Taking the folder from the back makes the walk depth first, which keeps the waiting list
        // short in deep trees.
        fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        // An error ends this folder only; the outer loop goes on with the folders still waiting.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            std::error_code type_ec;
            // A symbolic link to a folder is not entered, so a link to a parent cannot lead the
            // walk round in a circle.
            if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
                // A subfolder met while 16 others are waiting is dropped, and its logs do not
                // appear.
                if (pending.size() < kPendingFolderLimit) pending.push_back(entry.path());
            } else if (entry.is_regular_file(type_ec) && entry.path().extension() == ".log") {
                std::error_code time_ec;
                // When the time cannot be read, last_write_time returns the smallest time value,
                // so that file sorts last.
                found.emplace_back(entry.last_write_time(time_ec), entry.path());
            }
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> paths;
    for (auto& [time, path] : found) paths.push_back(std::move(path));
    return paths;
}

bool continues_name(char c) {
    // isalnum is undefined for negative values other than EOF, hence the unsigned byte. Bytes from
    // 0x80 up count as part of a name, since they belong to non-ASCII letters in UTF-8.
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || u >= 0x80 || c == '-' || c == '_' || c == '.' || c == '$';
}

// Whole path pieces only: "/home/al" leaves "/home/alice" alone.
void replace_path(std::string& text, std::string_view from, std::string_view to) {
    // An empty search text would match at every position.
    if (from.empty()) return;
    std::size_t at = text.find(from);
    while (at != std::string::npos) {
        std::size_t end = at + from.size();
        if (end < text.size() && continues_name(text[end])) {
            at = text.find(from, at + 1);
            continue;
        }
        text.replace(at, from.size(), to);
        // Goes on behind the inserted text, so the replacement itself is not searched again.
        at = text.find(from, at + to.size());
    }
}

}  // namespace

std::string redact_home_user(std::string_view text) {
    std::string out(text);
    for (const char* variable : {"HOME", "USERPROFILE"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr) continue;
        std::string home(value);
        while (home.size() > 1 && (home.back() == '/' || home.back() == '\\')) home.pop_back();
        std::size_t cut = home.find_last_of("/\\");
        // Skips a home without a separator or without a last piece, such as "/", where there is no
        // user name to replace.
        if (cut == std::string::npos || cut + 1 >= home.size()) continue;
        // Only the last piece is masked: "/home/al" becomes "/home/<user>", and "C:\Users\al"
        // becomes "C:\Users\<user>".
        std::string parent = home.substr(0, cut + 1);
        std::string redacted = parent + std::string(kUserPlaceholder);
        // The home folder may be written with either separator.
        for (char from : {'/', '\\'}) {
            std::string path = home;
            std::string target = redacted;
            char to = from == '/' ? '\\' : '/';
            std::replace(path.begin(), path.end(), to, from);
            std::replace(target.begin(), target.end(), to, from);
            replace_path(out, path, target);
        }
    }
    return out;
}

std::string diagnostics_bundle(std::string_view app_key) {
    std::string bundle = fmt::format("Kestrelvane {} {} ({})\nWindows {} {}\n", app_key, kAppVersion, kAppArch,
                                     windows_build_text(), user_region());
    std::vector<fs::path> files;
    if (auto folder = app_data_dir()) files.push_back(*folder / "app.log");
    for (auto& path : engine_logs()) files.push_back(std::move(path));
    for (const fs::path& path : files) {
        auto bytes = read_file(path);
        if (!bytes) continue;
        // Redaction has to come before the cut: a cut through a home path would leave a fragment
        // that no longer matches, with the user name still in it.
        std::string text = redact_home_user(qvproto::utf8_lossy(*bytes));
        bundle += fmt::format("\n===== {} =====\n", path.filename().string());
        bundle += last_bytes_whole_chars(text, kFileTailBytes);
        // The title line has just been added, so back() has a character to read even when the log
        // is empty.
        if (bundle.back() != '\n') bundle.push_back('\n');
    }
    return bundle;
}

}  // namespace apps
