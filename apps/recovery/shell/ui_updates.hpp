// Applies the update kinds on the UI thread; the updates are posted with UiPoster.
#pragma once

#include "apps/recovery/worker/ui_update_kinds.hpp"

namespace apps {

class MainWindow;
class Feedback;

// Sets exactly the slots of the update's kind.
void apply_update(MainWindow& window, Feedback& feedback, const UiUpdateKind& update);

}  // namespace apps
