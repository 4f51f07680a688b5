// Applies the update kinds on the UI thread; the updates are posted with UiPoster.
#pragma once

#include "apps/recovery/shell/ui_poster.hpp"
#include "apps/recovery/worker/worker_thread.hpp"

namespace apps {

class MainWindow;
class Feedback;

// Sets exactly the slots of the update's kind. The rows of an update are moved into the window.
void apply_update(MainWindow& window, Feedback& feedback, UiUpdateKind&& update);
void apply_update(MainWindow& window, Feedback& feedback, const UiUpdateKind& update);

// What the worker and the helper threads post through: applied on the UI thread in order,
// dropped once the poster is shut down. `feedback` lives as long as the poster's window.
PostUpdate update_poster(UiPoster::Handle handle, Feedback& feedback);

}  // namespace apps
