/*
 * Builds the host's paths from an environment setting and checked names, without touching the
 * disk.
 */
#include "winhost/computecore/host_paths.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace computecore {

std::filesystem::path host_root() {
    const char* root = std::getenv("KESTRELVANE_HOST_ROOT");
    // An empty variable counts as unset; it would otherwise give relative paths.
    return root != nullptr && *root != '\0' ? std::filesystem::path(root) : "/var/lib/kestrelvane-host";
}

// Does not check the id: callers pass it through is_plain_name first.
std::filesystem::path vm_folder(std::string_view id) { return host_root() / "vm" / std::string(id); }

bool is_plain_name(std::string_view name) {
    // Refusing a leading dot rules out "." and "..".
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == '{' ||
               c == '}';
    });
}

std::optional<std::filesystem::path> named_pipe_socket(std::string_view pipe_name) {
    constexpr std::string_view prefix = "\\\\.\\pipe\\";
    if (pipe_name.size() <= prefix.size()) return std::nullopt;
    // Only the prefix ignores case: `\\.\PIPE\Com1` gives pipe/Com1 under the root.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(pipe_name[i])) != prefix[i]) return std::nullopt;
    std::string_view name = pipe_name.substr(prefix.size());
    if (!is_plain_name(name)) return std::nullopt;
    return host_root() / "pipe" / std::string(name);
}

}  // namespace computecore
