/*
 * Builds the status text from live queries: a first line with the installed version and folder,
 * then one line for each engine role. Nothing here fails outward, since a missing version or an
 * unreadable service state becomes words in the text.
 */
#include "engine/core/status_report.hpp"

#include <vector>

#include <fmt/format.h>

#include "engine/core/installation.hpp"
#include "qvwin/registry/registry.hpp"
#include "qvwin/service/service_shell.hpp"
#include "qvwin/base/win_error.hpp"

namespace engine {
namespace {

// The query has two layers: an error means the state could not be read, while an empty value means
// there is no such service. States other than running and stopped are given by number.
std::string service_state_text(EngineRole role) {
    auto state = qvwin::query_service_state(service_name(role));
    if (!state) return fmt::format("unknown ({})", qvwin::win_error(state.error()).to_string());
    if (!*state) return "not installed";
    if (**state == qvwin::kServiceRunning) return "running";
    if (**state == qvwin::kServiceStopped) return "stopped";
    return fmt::format("state {}", **state);
}

std::string role_line(EngineRole role) {
    std::vector<std::string> apps;
    for (const auto& app : registered_apps(role)) apps.push_back(app.first);
    return fmt::format("{} engine: service {} {}; apps: {}; data {}", role_word(role), service_name(role),
                       service_state_text(role), apps.empty() ? "none" : fmt::format("{}", fmt::join(apps, ", ")),
                       engine_data_dir(role == EngineRole::Rescue).string());
}

}  // namespace

std::string engine_status() {
    // A version that cannot be read from the registry shows as "-".
    auto version = qvwin::read_hklm_text(kEngineKey, "Version").value_or("-");
    return fmt::format("engine files {} in {}\n{}\n{}", version, install_dir().string(), role_line(EngineRole::Disk),
                       role_line(EngineRole::Rescue));
}

}  // namespace engine
