/*
 * Builds the paths of the simulated host as text, without creating anything or checking that it
 * exists. The path functions call host_root() anew each time, so they follow the environment
 * variable as it stands at the call.
 */
#include "qvwin/base/host_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace qvwin {

std::filesystem::path host_root() {
    const char* root = std::getenv("KESTRELVANE_HOST_ROOT");
    if (root != nullptr && *root != '\0') {
        // A relative root is the working directory's, as a command line names it.
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(root, ec);
        // If the working directory cannot be read, the relative text is used unchanged.
        return ec ? std::filesystem::path(root) : absolute;
    }
    return "/var/lib/kestrelvane-host";
}

std::optional<std::filesystem::path> pipe_socket_path(std::string_view pipe_name) {
    constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
    if (pipe_name.size() <= kPrefix.size()) return std::nullopt;
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
        char c = pipe_name[i];
        // Only the prefix is compared without regard to case; the name keeps its own, so
        // `\\.\PIPE\Foo` gives H/pipe/Foo.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kPrefix[i]) return std::nullopt;
    }
    std::string_view rest = pipe_name.substr(kPrefix.size());
    // A pipe name is one component here; separators would leave the pipe folder.
    if (rest.find('/') != std::string_view::npos || rest.find('\\') != std::string_view::npos ||
        rest == "." || rest == "..")
        return std::nullopt;
    return host_root() / "pipe" / std::string(rest);
}

std::filesystem::path vsock_socket_path(std::string_view vm_id, std::uint32_t port) {
    return host_root() / "vm" / std::string(vm_id) / "vsock" / std::to_string(port);
}

std::string host_user_name() {
    uid_t uid = ::geteuid();
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0') {
        // Copied out because pw_name points into the local buffer.
        std::string name = found->pw_name;
        // The name serves as a single folder name, so one that would mean another folder gives way
        // to the uid.
        if (name != "." && name != ".." && name.find('/') == std::string::npos) return name;
    }
    return std::to_string(uid);
}

std::filesystem::path listed_disks_dir() { return host_root() / "disks"; }

bool listed_disks_only() {
    const char* v = std::getenv("KESTRELVANE_LISTED_DISKS_ONLY");
    return v != nullptr && std::string_view(v) == "1";
}

std::filesystem::path native_path(std::string_view path) {
    // `C:\a\b` becomes H/drives/C/a/b with the letter's case kept; `C:a` and `C:/a` lack the
    // backslash in third place and pass through unchanged.
    if (path.size() >= 3 && path[1] == ':' && path[2] == '\\') {
        std::string rest(path.substr(3));
        std::replace(rest.begin(), rest.end(), '\\', '/');
        return host_root() / "drives" / std::string(1, path[0]) / rest;
    }
    return std::filesystem::path(std::string(path));
}

}  // namespace qvwin
