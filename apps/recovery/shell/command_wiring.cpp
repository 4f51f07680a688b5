/*
 * Turns the window's callbacks into commands for the worker thread. The handlers that send hold
 * the shared link, so the link object lives as long as their connections do, and commands sent
 * after it closes are dropped there. The callbacks fall into three groups: those with no argument,
 * those with just an index, and those that need a payload of their own. Stopping a copy bypasses
 * the link and sets a flag.
 */
#include "apps/recovery/shell/command_wiring.hpp"

#include "apps/recovery/ui/backend/main_window.hpp"

namespace apps {

namespace {

// Connects a no-argument callback to a command without payload.
template <typename Command>
void plain(MainWindow& window, void (MainWindow::*signal)(),
           const std::shared_ptr<const CommandLink>& sender) {
    // The command type is chosen at the call, as in plain<Retry>, and a default-made value of it
    // is sent.
    QObject::connect(&window, signal, &window, [sender] { sender->send(Command{}); });
}

// Connects an index callback; a negative index never reaches the worker.
template <typename Command>
void indexed(MainWindow& window, void (MainWindow::*signal)(int),
             const std::shared_ptr<const CommandLink>& sender) {
    QObject::connect(&window, signal, &window, [sender](int index) {
        // The check comes before the cast, since -1 as std::size_t would become the largest index
        // instead of an invalid one.
        if (index >= 0) sender->send(Command{static_cast<std::size_t>(index)});
    });
}

}  // namespace

void connect_worker_commands(MainWindow& window, std::shared_ptr<const CommandLink> sender,
                             std::shared_ptr<std::atomic<bool>> copy_cancel) {
    using namespace command;
    indexed<SelectDisk>(window, &MainWindow::selectDisk, sender);
    indexed<SelectResult>(window, &MainWindow::selectResult, sender);
    indexed<OpenEntry>(window, &MainWindow::openEntry, sender);
    indexed<OpenFound>(window, &MainWindow::openFound, sender);
    indexed<GoCrumb>(window, &MainWindow::goCrumb, sender);
    indexed<Category>(window, &MainWindow::selectCategory, sender);
    indexed<Sort>(window, &MainWindow::sortBy, sender);
    QObject::connect(&window, &MainWindow::setGridView, &window,
                     [sender](bool grid) { sender->send(Grid{grid}); });
    QObject::connect(
        &window, &MainWindow::entryClicked, &window, [sender](int index, bool first, bool second) {
            // The two flags pass through unchanged; only the index is checked, as in indexed().
            if (index >= 0)
                sender->send(ClickEntry{static_cast<std::size_t>(index), first, second});
        });
    QObject::connect(&window, &MainWindow::selectEntry, &window, [sender](int index, bool selected) {
        if (index >= 0) sender->send(SelectEntry{static_cast<std::size_t>(index), selected});
    });
    // A pointer copy for the lambda, which reads the window's fields when the scan starts and not
    // when the handler is connected.
    MainWindow* w = &window;
    QObject::connect(&window, &MainWindow::startScan, &window, [sender, w] {
        // Set here on the UI thread so that the window shows the work at once, before the worker
        // has taken the command.
        w->set_busy(true);
        // The five flags are matched by position, so their order here has to stay that of the
        // fields in Start.
        sender->send(Start{w->scan_method(),
                           {w->carve_photos(), w->carve_videos(), w->carve_music(),
                            w->carve_documents(), w->carve_archives()}});
    });
    plain<Force>(window, &MainWindow::forceRelease, sender);
    plain<Retry>(window, &MainWindow::retry, sender);
    plain<CancelForce>(window, &MainWindow::cancelForce, sender);
    plain<ChooseWorkspace>(window, &MainWindow::chooseWorkspace, sender);
    plain<AddImage>(window, &MainWindow::addImage, sender);
    plain<CancelScan>(window, &MainWindow::cancelScan, sender);
    plain<BackToDisks>(window, &MainWindow::backToDisks, sender);
    plain<GoUp>(window, &MainWindow::goUp, sender);
    plain<RecoverSelected>(window, &MainWindow::recoverSelected, sender);
    plain<RecoverAll>(window, &MainWindow::recoverAll, sender);
    plain<OpenPreview>(window, &MainWindow::openPreview, sender);
    plain<OpenWorkspace>(window, &MainWindow::openWorkspace, sender);
    plain<OpenDestination>(window, &MainWindow::openDestination, sender);
    plain<OpenReport>(window, &MainWindow::openReport, sender);
    plain<OpenResultFile>(window, &MainWindow::openResultFile, sender);
    plain<Diagnose>(window, &MainWindow::diagnose, sender);
    plain<OpenImaging>(window, &MainWindow::openImaging, sender);
    plain<StartImaging>(window, &MainWindow::startImaging, sender);
    plain<PauseImaging>(window, &MainWindow::pauseImaging, sender);
    plain<UseImage>(window, &MainWindow::useImage, sender);
    plain<EndSession>(window, &MainWindow::endSession, sender);
    plain<Help>(window, &MainWindow::help, sender);
    plain<DismissError>(window, &MainWindow::dismissError, sender);
    plain<ErrorAction>(window, &MainWindow::runErrorAction, sender);
    plain<LeaveConfirm>(window, &MainWindow::leaveConfirm, sender);
    plain<LeaveCancel>(window, &MainWindow::leaveCancel, sender);
    // The same flag object reaches the worker through WorkerStart, so the store can be seen in
    // mid-copy; AppSession::leave() sets it too.
    QObject::connect(&window, &MainWindow::cancelCopy, &window,
                     [copy_cancel] { copy_cancel->store(true); });
}

}  // namespace apps
