#include "apps/recovery/shell/ui_poster.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include "apps/recovery/ui/backend/main_window.hpp"

namespace apps {

// Named rather than anonymous: UiPoster's state holds a Dispatcher, and a class that holds a type
// of an anonymous namespace is flagged when this file is compiled in a unit with others.
namespace ui_poster_events {

const QEvent::Type kUpdateEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class UpdateEvent : public QEvent {
  public:
    explicit UpdateEvent(UiUpdate posted) : QEvent(kUpdateEvent), update(std::move(posted)) {}
    UiUpdate update;
};

// Lives on the UI thread; applies each update as its event comes up.
class Dispatcher : public QObject {
  public:
    explicit Dispatcher(MainWindow& window) : window_(window) {}
    bool event(QEvent* event) override {
        if (event->type() != kUpdateEvent) return QObject::event(event);
        static_cast<UpdateEvent*>(event)->update(window_);
        return true;
    }

  private:
    MainWindow& window_;
};

}  // namespace ui_poster_events

using ui_poster_events::Dispatcher;
using ui_poster_events::UpdateEvent;

struct UiPoster::Handle::State {
    std::mutex mutex;
    // Null once shut down. Deleting it also deletes the events still queued for it.
    std::unique_ptr<Dispatcher> dispatcher;
};

UiPoster::UiPoster(MainWindow& window) : state_(std::make_shared<Handle::State>()) {
    state_->dispatcher = std::make_unique<Dispatcher>(window);
}

UiPoster::~UiPoster() {
    shut_down();
}

void UiPoster::Handle::post(UiUpdate update) const {
    std::lock_guard lock(state_->mutex);
    if (state_->dispatcher)
        QCoreApplication::postEvent(state_->dispatcher.get(), new UpdateEvent(std::move(update)));
}

void UiPoster::shut_down() {
    std::unique_ptr<Dispatcher> gone;
    {
        std::lock_guard lock(state_->mutex);
        gone = std::move(state_->dispatcher);
    }
}

}  // namespace apps
