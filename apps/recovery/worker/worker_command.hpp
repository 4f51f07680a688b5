// What the window asks of the recovery worker: one value per user action, sent over the command
// channel. Indices are rows of the window's models, never negative.
#pragma once

#include <array>
#include <cstddef>
#include <variant>

namespace apps {

namespace command {

struct RefreshLanguage {};
struct SelectDisk {
    std::size_t index;
};
struct SelectResult {
    std::size_t index;
};
struct OpenEntry {
    std::size_t index;
};
struct OpenFound {
    std::size_t index;
};
struct GoCrumb {
    std::size_t index;
};
struct Category {
    std::size_t index;
};
struct Sort {
    std::size_t column;
};
struct Grid {
    bool grid;
};
struct ClickEntry {
    std::size_t index;
    bool first;
    bool second;
};
// One row into the selection or out of it, the others kept; nothing when it is so already.
struct SelectEntry {
    std::size_t index;
    bool selected;
};
// Categories: photos, videos, music, documents, archives.
struct Start {
    int method;
    std::array<bool, 5> categories;
};
struct Force {};
struct Retry {};
struct CancelForce {};
struct ChooseWorkspace {};
struct AddImage {};
struct CancelScan {};
struct BackToDisks {};
struct GoUp {};
struct RecoverSelected {};
struct RecoverAll {};
struct OpenPreview {};
struct OpenWorkspace {};
struct OpenDestination {};
struct OpenReport {};
struct OpenResultFile {};
struct Diagnose {};
struct OpenImaging {};
struct StartImaging {};
struct PauseImaging {};
struct UseImage {};
struct EndSession {};
struct Help {};
struct DismissError {};
struct ErrorAction {};
struct LeaveConfirm {};
struct LeaveCancel {};

}  // namespace command

using WorkerCommand = std::variant<
    command::RefreshLanguage, command::SelectDisk, command::SelectResult, command::OpenEntry,
    command::OpenFound, command::GoCrumb, command::Category, command::Sort, command::Grid,
    command::ClickEntry, command::SelectEntry, command::Start, command::Force, command::Retry,
    command::CancelForce, command::ChooseWorkspace, command::AddImage, command::CancelScan,
    command::BackToDisks, command::GoUp, command::RecoverSelected, command::RecoverAll,
    command::OpenPreview, command::OpenWorkspace, command::OpenDestination, command::OpenReport,
    command::OpenResultFile, command::Diagnose, command::OpenImaging, command::StartImaging,
    command::PauseImaging, command::UseImage, command::EndSession, command::Help,
    command::DismissError, command::ErrorAction, command::LeaveConfirm, command::LeaveCancel>;

}  // namespace apps
