/*
 * Installs and removes the engine's files, its two services and the apps registered with each.
 * install_app replaces the files when should_copy asks for it, sets up the services, registers the
 * app and starts again what was running; remove_app goes the other way and clears everything once
 * neither role has an app. Both work from the registry, which holds the installed version and one
 * value per app under its role's key. Files in use are handled by retrying and then by renaming
 * them aside with retire_path.
 */
#include "engine/core/installation.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "qvproto/try.hpp"
#include "qvwin/disks/disk_claims.hpp"
#include "qvwin/base/own_executable.hpp"
#include "qvwin/registry/registry.hpp"
#include "qvwin/service/service_shell.hpp"
#include "qvwin/base/system_helpers.hpp"
#include "qvwin/base/win_error.hpp"

namespace engine {
namespace fs = std::filesystem;

namespace {

constexpr std::array<EngineRole, 2> kRoles{EngineRole::Disk, EngineRole::Rescue};
constexpr std::uint32_t kServiceStopWaitMs = 90'000;
// With the pause below, a locked file is waited for up to 20 x 500 ms, 10 seconds in all, plus the
// time of the attempts.
constexpr int kLockedRetries = 20;
constexpr std::chrono::milliseconds kLockedRetryPause{500};

std::string error_text(std::uint32_t code) { return qvwin::win_error(code).to_string(); }

bool is_locked_error(const qvproto::IoError& e) {
    return e.kind == qvproto::IoErrorKind::Os && (e.os_code == 5 || e.os_code == 32 || e.os_code == 33);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    return fmt::format("{}", fmt::join(items, separator));
}

std::string service_command_line(EngineRole role) {
    return fmt::format("\"{}\" service{}", installed_executable().string(),
                       role == EngineRole::Rescue ? " --rescue" : "");
}

// Makes one attempt and up to kLockedRetries more, but only while the failure is a locked file;
// another error ends it at once. The last attempt's result is returned.
std::expected<void, qvproto::IoError> copy_with_retries(const fs::path& source, const fs::path& target) {
    auto copied = qvwin::copy_file(source, target);
    for (int i = 0; !copied && is_locked_error(copied.error()) && i < kLockedRetries; ++i) {
        std::this_thread::sleep_for(kLockedRetryPause);
        copied = qvwin::copy_file(source, target);
    }
    return copied;
}

// Copies with retries, then moves the installed file aside and copies once more onto the freed
// name. If nothing stands at the target, moving aside could not help, so the first error is
// returned.
std::expected<void, std::string> copy_engine(const fs::path& executable) {
    auto target = installed_executable();
    auto copied = copy_with_retries(executable, target);
    if (copied) return {};
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) return std::unexpected(
        fmt::format("copying the engine failed: {}", copied.error().to_string()));
    auto retired = retire_path(target);
    if (!retired) return std::unexpected(fmt::format("copying the engine failed: {}", retired.error().to_string()));
    auto again = qvwin::copy_file(executable, target);
    if (!again) return std::unexpected(fmt::format("copying the engine failed: {}", again.error().to_string()));
    return {};
}

// Replaces the whole guest folder so that images dropped from the new copy do not linger;
// copy_tree alone would only add and overwrite. A source without a guest folder counts as success
// and leaves the installed images as they are.
std::expected<void, std::string> copy_guest_images(const fs::path& source_folder) {
    auto source = source_folder / "guest";
    std::error_code ec;
    if (!fs::is_directory(source, ec)) return {};
    auto target = install_dir() / "guest";
    if (fs::exists(fs::symlink_status(target, ec))) {
        auto removed = qvwin::remove_tree(target);
        for (int i = 0; !removed && is_locked_error(removed.error()) && i < kLockedRetries; ++i) {
            std::this_thread::sleep_for(kLockedRetryPause);
            removed = qvwin::remove_tree(target);
        }
        // Checks the disk instead of `removed`: what is still there after the retries is renamed
        // away, so copy_tree starts with a new folder.
        if (fs::exists(fs::symlink_status(target, ec))) {
            auto retired = retire_path(target);
            if (!retired) return std::unexpected(retired.error().to_string());
        }
    }
    auto copied = copy_tree(source, target);
    if (!copied) return std::unexpected(fmt::format("copying the guest images failed: {}", copied.error().to_string()));
    return {};
}

// Clears what retire_path left behind, known by the `.old-` in the name. The paths are collected
// first so that nothing is deleted from the folder while it is being listed. Failures are ignored;
// the next replacement tries again.
void remove_set_aside_items(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> old;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().find(".old-") != std::string::npos) old.push_back(it->path());
    for (const auto& p : old) (void)qvwin::remove_tree(p);
}

// Steps that replace the files run with both services disabled and stopped.
std::expected<std::string, std::string> replace_engine_files(const fs::path& executable, const fs::path& source_folder,
                                                             const std::optional<std::string>& previous,
                                                             std::vector<EngineRole>& running) {
    // Running services are noted before any is disabled or stopped, since install_app starts
    // exactly these again. Only those for which disable_service reports a change are enabled again
    // below.
    std::vector<EngineRole> disabled;
    for (auto role : kRoles)
        if (service_is_running(role)) running.push_back(role);
    for (auto role : kRoles)
        if (disable_service(role)) disabled.push_back(role);

    // The steps sit in a lambda so that an early return leaves only it: the services are enabled
    // again whether or not the copying worked. Both must have stopped before the first file is
    // touched, as they run the executable being replaced.
    auto replaced = [&]() -> std::expected<void, std::string> {
        for (auto role : kRoles) {
            auto stopped = qvwin::stop_service_and_wait(service_name(role), kServiceStopWaitMs);
            if (!stopped)
                return std::unexpected(
                    fmt::format("stopping {} failed: {}", service_display_name(role), stopped.error().to_string()));
        }
        std::error_code ec;
        fs::create_directories(install_dir(), ec);
        if (ec) return std::unexpected(qvwin::os_error_from_errno(ec.value()).to_string());
        remove_set_aside_items(install_dir());
        if (auto copied = copy_engine(executable); !copied) return copied;
        return copy_guest_images(source_folder);
    }();
    for (auto role : disabled) (void)qvwin::set_service_start(service_name(role), true);
    KV_TRY(replaced);

    // Written only after the files are in place. If a step above fails, the old version stays
    // recorded and the next install compares against it again.
    for (auto [value, text] : {std::pair<std::string_view, std::string>{"Version", std::string(kEngineVersion)},
                               {"InstallDir", install_dir().string()}}) {
        auto written = qvwin::write_hklm_text(kEngineKey, value, text);
        if (!written) return std::unexpected(error_text(written.error()));
    }
    if (!previous) return fmt::format("engine files {} installed", kEngineVersion);
    if (*previous == kEngineVersion) return fmt::format("engine files {} replaced (another build)", kEngineVersion);
    return fmt::format("engine files updated {} -> {}", *previous, kEngineVersion);
}

// Decides by the recorded version: none means copy, the same one means copy if the contents
// differ, another one means copy only if this copy is newer. An older engine thus replaces a newer
// one only when the installed executable is missing.
bool should_copy(const fs::path& executable, const fs::path& source_folder, const std::optional<std::string>& previous) {
    bool copy = false;
    if (!previous) {
        copy = true;
    } else if (*previous == kEngineVersion) {
        copy = !(same_file(executable, installed_executable()) && same_tree(source_folder / "guest", install_dir() / "guest"));
    } else {
        copy = engine_version_key(kEngineVersion) > engine_version_key(*previous);
    }
    std::error_code ec;
    if (!copy && !fs::exists(fs::symlink_status(installed_executable(), ec))) copy = true;
    // Comes last to override the rest: run from the install folder, source and target are the same
    // files, and copy_guest_images would delete the images it is about to copy.
    if (copy && qvwin::path_eq(source_folder.string(), install_dir().string())) copy = false;
    return copy;
}

// Stops before deleting and gives up if the stop fails. remove_app can reach this twice for one
// role, first for its last app and then for the whole engine, so the service may already be gone.
std::expected<void, std::string> stop_and_delete_service(EngineRole role) {
    auto stopped = qvwin::stop_service_and_wait(service_name(role), kServiceStopWaitMs);
    if (!stopped)
        return std::unexpected(fmt::format("stopping {} failed: {}", service_display_name(role), stopped.error().to_string()));
    auto deleted = qvwin::delete_service(service_name(role));
    if (!deleted)
        return std::unexpected(fmt::format("deleting {} failed: {}", service_display_name(role), error_text(deleted.error())));
    return {};
}

void remove_engine_files() {
    auto folder = install_dir();
    std::string root = install_root();
    while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    // The script's rmdir, like fs::remove below, takes the root only when it is empty. The shell
    // starts in `/` so that its working directory is not inside the folder being deleted.
    if (qvwin::path_eq(qvwin::own_executable_folder().string(), folder.string())) {
        // The running program cannot remove its own folder: a detached shell does once it has ended.
        auto script = fmt::format("sleep 2; rm -rf -- {}; rmdir -- {}", qvwin::shell_quote(folder.string()),
                                  qvwin::shell_quote(root));
        (void)qvwin::start_detached_shell(script, "/");
        return;
    }
    (void)qvwin::remove_tree(folder);
    std::error_code ec;
    fs::remove(root, ec);  // only when empty
}

}  // namespace

EngineVersionKey engine_version_key(std::string_view version) {
    EngineVersionKey key;
    std::size_t i = 0;
    while (i < version.size()) {
        if (version[i] < '0' || version[i] > '9') {
            ++i;
            continue;
        }
        std::uint64_t n = 0;
        while (i < version.size() && version[i] >= '0' && version[i] <= '9') {
            n = n * 10 + static_cast<std::uint64_t>(version[i] - '0');
            ++i;
        }
        key.numbers.push_back(n);
    }
    key.build = key.numbers.size() >= 4 ? key.numbers[3] : 0;
    return key;
}

// Compares whole contents, both read into memory. A file that cannot be opened gives false, which
// should_copy takes as a reason to copy.
bool same_file(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::string ca((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>());
    std::string cb((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
    if (fa.bad() || fb.bad()) return false;
    return ca == cb;
}

// Asks whether what source holds is present and equal in target; extra files in target are not
// noticed. A missing source folder gives true, so a copy shipped without guest images does not
// count as different for that.
bool same_tree(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(source, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code kind_ec;
        auto status = it->symlink_status(kind_ec);
        if (kind_ec) continue;
        auto there = target / it->path().filename();
        if (fs::is_directory(status)) {
            if (!same_tree(it->path(), there)) return false;
        } else if (!same_file(it->path(), there)) {
            std::ifstream readable(it->path(), std::ios::binary);
            if (readable) return false;  // an unreadable entry is skipped
        }
    }
    return true;
}

std::expected<void, qvproto::IoError> copy_tree(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(qvwin::os_error_from_errno(ec.value()));
    auto it = fs::directory_iterator(source, ec);
    if (ec) return std::unexpected(qvwin::os_error_from_errno(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(qvwin::os_error_from_errno(ec.value()));
        auto there = target / it->path().filename();
        // symlink_status does not follow links, so a link to a folder goes to copy_file and is not
        // descended into.
        auto status = it->symlink_status(ec);
        if (!ec && fs::is_directory(status)) {
            if (auto copied = copy_tree(it->path(), there); !copied) return copied;
        } else if (auto copied = qvwin::copy_file(it->path(), there); !copied) {
            return copied;
        }
    }
    // An iterator that fails to advance becomes the end iterator and the loop ends normally; this
    // check keeps a broken listing from passing as a complete copy.
    if (ec) return std::unexpected(qvwin::os_error_from_errno(ec.value()));
    return {};
}

// Frees a name by renaming the item, then deletes it or leaves that to the next restart. Success
// means the name is free, not that the old item is gone. `engine.bin` retired at millisecond 5000
// becomes `engine.bin.old-5000`.
std::expected<void, qvproto::IoError> retire_path(const fs::path& path) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    fs::path aside = path;
    aside += fmt::format(".old-{}", ms);
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) return std::unexpected(qvwin::os_error_from_errno(ec.value()));
    if (!qvwin::remove_tree(aside)) qvwin::delete_at_restart(aside);
    return {};
}

bool service_is_running(EngineRole role) {
    auto state = qvwin::query_service_state(service_name(role));
    return state && *state && **state == qvwin::kServiceRunning;
}

bool disable_service(EngineRole role) {
    auto changed = qvwin::set_service_start(service_name(role), false);
    return changed && *changed;
}

// Each pair is an app id and the name given to install_app. A key that cannot be listed reads as
// no apps.
std::vector<std::pair<std::string, std::string>> registered_apps(EngineRole role) {
    auto apps = qvwin::list_hklm_values(app_key(role));
    if (!apps) return {};
    return *apps;
}

// Files come first, then services, then the registration, so an app is recorded only once the
// engine it needs is in place.
std::expected<std::string, std::string> install_app(const std::string& id, const std::string& name, bool rescue) {
    if (!qvwin::is_elevated()) return std::unexpected("install-app needs administrator rights");
    auto executable = qvwin::own_executable_path();
    if (!executable) return std::unexpected(executable.error().to_string());
    if (!executable->has_parent_path()) return std::unexpected("no exe directory");
    auto source_folder = executable->parent_path();
    auto previous = qvwin::read_hklm_text(kEngineKey, "Version");
    std::vector<std::string> items;
    std::vector<EngineRole> running;

    if (should_copy(*executable, source_folder, previous)) {
        auto replaced = replace_engine_files(*executable, source_folder, previous, running);
        KV_TRY(replaced);
        items.push_back(*replaced);
    } else {
        items.push_back(fmt::format("engine files {} kept (this copy is {})", previous.value_or("?"), kEngineVersion));
    }

    // The app's own role always gets its service, the other role only if it has apps. With a
    // rescue app registered, installing a disk app sets up both services again.
    auto own = role_of(rescue);
    for (auto role : kRoles) {
        if (role != own && registered_apps(role).empty()) continue;
        auto installed = qvwin::install_service(service_name(role), service_display_name(role),
                                                service_description(role), service_command_line(role));
        if (!installed)
            return std::unexpected(
                fmt::format("creating {} failed: {}", service_display_name(role), error_text(installed.error())));
        if (!installed->empty())
            items.push_back(fmt::format("{}: could not set {}", service_display_name(role), join(*installed, ", ")));
        auto secured = qvwin::set_service_dacl(service_name(role), kServiceSddl);
        if (!secured)
            return std::unexpected(fmt::format("setting the permissions of {} failed: {}", service_display_name(role),
                                               error_text(secured.error())));
    }

    // The id is the value name, so installing the same app again overwrites its name and does not
    // raise the count.
    auto registered = qvwin::write_hklm_text(app_key(own), id, name);
    if (!registered) return std::unexpected(error_text(registered.error()));
    items.push_back(fmt::format("{} registered with the {} engine ({} app(s) use it)", id, role_word(own),
                                registered_apps(own).size()));

    // `running` is filled only by replace_engine_files, so nothing is started here when the files
    // were kept. A failed start goes into the summary and is not returned as an error, as the app
    // is registered by then.
    for (auto role : running) {
        auto started = qvwin::start_service(service_name(role));
        if (started)
            items.push_back(fmt::format("{} started again", service_display_name(role)));
        else
            items.push_back(fmt::format("{} not started again: {}", service_display_name(role), error_text(started.error())));
    }
    return join(items, "; ");
}

// Works outwards: the app's registration, then its role's service and data if it was the last app
// there, then the whole engine if neither role has apps. An unknown id gives a success text, so a
// second removal is not an error.
std::expected<std::string, std::string> remove_app(const std::string& id) {
    if (!qvwin::is_elevated()) return std::unexpected("remove-app needs administrator rights");
    std::optional<EngineRole> found;
    for (auto role : kRoles) {
        auto apps = registered_apps(role);
        if (std::any_of(apps.begin(), apps.end(), [&](const auto& app) { return app.first == id; })) {
            found = role;
            break;
        }
    }
    if (!found) return fmt::format("{} was not registered", id);
    auto deleted = qvwin::delete_hklm_value(app_key(*found), id);
    if (!deleted) return std::unexpected(error_text(deleted.error()));
    std::vector<std::string> items{fmt::format("{} unregistered from the {} engine", id, role_word(*found))};

    if (registered_apps(*found).empty()) {
        KV_TRY(stop_and_delete_service(*found));
        (void)qvwin::remove_tree(engine_data_dir(*found == EngineRole::Rescue));
        items.push_back(fmt::format("it was the last {} app: {} removed", role_word(*found), service_display_name(*found)));
    }

    std::vector<std::string> remaining;
    for (auto role : kRoles)
        for (const auto& app : registered_apps(role)) remaining.push_back(app.first);
    if (!remaining.empty()) {
        items.push_back(fmt::format("the engine stays for {}", join(remaining, ", ")));
        return join(items, "; ");
    }

    for (auto role : kRoles) {
        KV_TRY(stop_and_delete_service(role));
        (void)qvwin::remove_tree(engine_data_dir(role == EngineRole::Rescue));
    }
    std::error_code ec;
    fs::remove(engine_data_dir(false).parent_path(), ec);  // only when empty
    (void)qvwin::delete_hklm_tree(kEngineKey);
    qvwin::delete_all_claims();
    remove_engine_files();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    items.push_back("engine removed");
    return join(items, "; ");
}

}  // namespace engine
