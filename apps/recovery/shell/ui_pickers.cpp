/*
 * Carries a worker's question to the UI thread and blocks the worker until an answer or the close
 * comes. The functions from pickers() queue the question through the poster; on the UI thread
 * ask() replies from an environment variable or opens a dialog, and the reply stores the answer
 * and wakes the waiter. One shared State ties both sides together. The UI thread must not ask
 * through these functions itself, since it would wait for an event only it can run.
 */
#include "apps/recovery/shell/ui_pickers.hpp"

#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>
#include <QWindow>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "apps/recovery/shell/picker_reply.hpp"

namespace apps {

// Shared by the picker functions and the posted questions, so it can outlive UiPickers. One
// condition variable serves every open question, so each waiter tests its own done flag.
struct UiPickers::State {
    explicit State(UiPoster::Handle poster) : handle(std::move(poster)) {}
    UiPoster::Handle handle;
    QPointer<QQmlEngine> engine;
    QPointer<QWindow> parent;
    std::mutex mutex;
    std::condition_variable answered;
    bool closed = false;
};

namespace {

struct Question {
    bool folder = true;
    std::string title;
    std::vector<FileFilter> filters;
    std::optional<std::string> answer;
    bool done = false;
};

QStringList name_filters(const std::vector<FileFilter>& filters) {
    QStringList out;
    for (const FileFilter& filter : filters) {
        QStringList patterns;
        for (const std::string& pattern : filter.patterns)
            patterns << QString::fromStdString(pattern);
        // A filter "Images" with "*.png" and "*.jpg" becomes "Images (*.png *.jpg)".
        out << QStringLiteral("%1 (%2)").arg(QString::fromStdString(filter.name),
                                             patterns.join(QLatin1Char(' ')));
    }
    return out;
}

// On the UI thread: the named answer, or a dialog whose outcome calls `reply` later.
void ask(UiPickers::State& state, const Question& question,
         std::function<void(std::optional<std::string>)> reply) {
    const char* named = std::getenv(question.folder ? kPickFolderVariable : kPickFileVariable);
    if (named != nullptr) {
        reply(*named != '\0' ? std::optional<std::string>(named) : std::nullopt);
        return;
    }
    // The early ways out still reply, as the worker would otherwise keep waiting until close().
    if (!state.engine) return reply(std::nullopt);
    QQmlComponent component(state.engine.data());
    component.setData(question.folder ? QByteArrayLiteral("import QtQuick.Dialogs\n"
                                                          "FolderDialog {}\n")
                                      : QByteArrayLiteral("import QtQuick.Dialogs\n"
                                                          "FileDialog {}\n"),
                      QUrl());
    QObject* dialog = component.create();
    if (dialog == nullptr) return reply(std::nullopt);
    // Owned by the window until answered, so a question open at leaving goes with it.
    dialog->setParent(state.parent ? static_cast<QObject*>(state.parent.data())
                                   : state.engine.data());
    dialog->setProperty("title", QString::fromStdString(question.title));
    if (state.parent) dialog->setProperty("parentWindow", QVariant::fromValue(state.parent.data()));
    if (!question.folder) dialog->setProperty("nameFilters", name_filters(question.filters));
    auto* watcher = new PickerReply(dialog, question.folder ? "selectedFolder" : "selectedFile",
                                    std::move(reply));
    // Connected before open(), so no outcome can be missed.
    QObject::connect(dialog, SIGNAL(accepted()), watcher, SLOT(accept()));
    QObject::connect(dialog, SIGNAL(rejected()), watcher, SLOT(reject()));
    QMetaObject::invokeMethod(dialog, "open");
}

std::optional<std::string> wait_for_answer(const std::shared_ptr<UiPickers::State>& state,
                                           Question question) {
    // Shared with the queued event and the dialog's reply, which may come after close() has let
    // this call return.
    auto asked = std::make_shared<Question>(std::move(question));
    std::unique_lock lock(state->mutex);
    // The lock is held from this test until wait() releases it, so close() cannot slip in between
    // unnoticed.
    if (state->closed) return std::nullopt;
    state->handle.post([state, asked](MainWindow&) {
        ask(*state, *asked, [state, asked](std::optional<std::string> answer) {
            std::lock_guard answer_lock(state->mutex);
            asked->answer = std::move(answer);
            asked->done = true;
            state->answered.notify_all();
        });
    });
    state->answered.wait(lock, [&] { return asked->done || state->closed; });
    // An answer stored before the close still counts; without one the question is cancelled.
    return asked->done ? asked->answer : std::nullopt;
}

}  // namespace

UiPickers::UiPickers(UiPoster::Handle handle, QQmlEngine& engine, QWindow& parent)
    : state_(std::make_shared<State>(std::move(handle))) {
    state_->engine = &engine;
    state_->parent = &parent;
}

UiPickers::~UiPickers() {
    close();
}

// The functions hold the State, not this object, so once it is destroyed they return nothing at
// once.
WorkerPickers UiPickers::pickers() const {
    WorkerPickers pickers;
    pickers.choose_folder = [state = state_](const std::string& title) {
        return wait_for_answer(state, Question{true, title, {}, std::nullopt, false});
    };
    pickers.choose_file = [state = state_](const std::string& title,
                                           const std::vector<FileFilter>& filters) {
        return wait_for_answer(state, Question{false, title, filters, std::nullopt, false});
    };
    return pickers;
}

// closed is never set back. A question whose event the poster's shut-down dropped gets no reply,
// and this call is what ends its wait.
void UiPickers::close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->answered.notify_all();
}

}  // namespace apps
