/*
 * Turns a worker command into one line of text: the variant's index picks the name from a table,
 * and a visitor appends the values that the alternative carries. Alternatives with several values
 * or a bool have branches of their own. The others are sorted by whether they have an index or a
 * column member, and one with neither prints as its bare name.
 */
#include "apps/recovery/worker/command_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>
#include <type_traits>
#include <vector>

namespace apps {

namespace {

// Names in the order of the command set.
constexpr std::string_view kNames[] = {
    "RefreshLanguage", "SelectDisk",      "SelectResult",    "OpenEntry",       "OpenFound",
    "GoCrumb",         "Category",        "Sort",            "Grid",            "ClickEntry",
    "SelectEntry",     "Start",           "Force",           "Retry",           "CancelForce",
    "ChooseWorkspace", "AddImage",        "CancelScan",      "BackToDisks",     "GoUp",
    "RecoverSelected", "RecoverAll",      "OpenPreview",     "OpenWorkspace",   "OpenDestination",
    "OpenReport",      "OpenResultFile",  "Diagnose",        "OpenImaging",     "StartImaging",
    "PauseImaging",    "UseImage",        "EndSession",      "Help",            "DismissError",
    "ErrorAction",     "LeaveConfirm",    "LeaveCancel"};
// This catches a name added or dropped, but not two names swapped; the order must be checked by
// hand against the variant.
static_assert(std::size(kNames) == std::variant_size_v<WorkerCommand>);

std::string_view word(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string command_text(const WorkerCommand& command) {
    const std::string_view name = kNames[command.index()];
    return std::visit(
        [&](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            // The named types must be tested before the general index case below: ClickEntry and
            // SelectEntry have an index too, and would lose their bools there.
            if constexpr (std::is_same_v<C, command::Start>) {
                std::vector<std::string_view> flags;
                for (bool f : c.categories) flags.push_back(word(f));
                return fmt::format("{} {{ method: {}, categories: [{}] }}", name, c.method,
                                   fmt::join(flags, ", "));
            } else if constexpr (std::is_same_v<C, command::ClickEntry>) {
                return fmt::format("{}({}, {}, {})", name, c.index, word(c.first), word(c.second));
            } else if constexpr (std::is_same_v<C, command::SelectEntry>) {
                return fmt::format("{}({}, {})", name, c.index, word(c.selected));
            } else if constexpr (std::is_same_v<C, command::Grid>) {
                return fmt::format("{}({})", name, word(c.grid));
            } else if constexpr (requires { c.index; } || requires { c.column; }) {
                // In a generic lambda the branch not taken is not instantiated, so c.column is not
                // compiled for a type that lacks it.
                if constexpr (requires { c.index; })
                    return fmt::format("{}({})", name, c.index);
                else
                    return fmt::format("{}({})", name, c.column);
            } else {
                return std::string(name);
            }
        },
        command);
}

}  // namespace apps
