/*
 * Reads the program's arguments for a screenshot folder and for files to open; both walks begin at
 * 1 because args[0] is the program.
 */
#include "apps/common/desktop/startup_args.hpp"

#include <filesystem>
#include <system_error>

#include "qvproto/utf8.hpp"

namespace apps {

std::optional<std::string> screenshot_dir_arg(std::span<const std::string> args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--shot-dir") {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
        if (args[i].starts_with("--shot-dir=")) return args[i].substr(11);
    }
    return std::nullopt;
}

std::vector<std::string> startup_files(std::span<const std::string> args) {
    std::vector<std::string> files;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // These options take the next argument as their value, so it is skipped even when it names
        // a file; another option of this kind has to be listed here too.
        if (arg == "--lang" || arg == "--shot-dir") {
            ++i;
            continue;
        }
        if (arg.size() >= 2 && arg.starts_with("--")) continue;
        std::error_code ec;
        // Folders and missing paths are passed over without a message.
        if (!std::filesystem::is_regular_file(arg, ec)) continue;
        std::filesystem::path canonical = std::filesystem::canonical(arg, ec);
        if (ec) {
            files.push_back(arg);
            continue;
        }
        std::string text = qvproto::utf8_lossy(canonical.string());
        while (text.starts_with("\\\\?\\")) text.erase(0, 4);
        files.push_back(std::move(text));
    }
    return files;
}

}  // namespace apps
