// Test support for the whole road through the window: the recovery app on a virtual X display
// with its read-only probe (the shared window driver), and what only the tests ask of it.
#pragma once

#include <gtest/gtest.h>

#include "apps/recovery/shell/tests/window_driver/window_driver.hpp"

namespace apps::testing {

class RoadWindow : public WindowDriver {
  public:
    using WindowDriver::WindowDriver;

    // Tab (Shift+Tab when `backward`) until the keys are on the item whose path ends in `tail`;
    // false when `limit` presses did not reach it.
    bool tab_to(const QString& tail, bool backward = false, int limit = 80) {
        for (int i = 0; i < limit; ++i) {
            if (focus_on(tail)) return true;
            key("Tab", backward ? std::vector<std::string>{"Shift"} : std::vector<std::string>{}, true);
        }
        if (focus_on(tail)) return true;
        ADD_FAILURE() << "Tab did not reach " << tail.toStdString() << "; the keys are on " << focus_path().toStdString();
        return false;
    }
};

}  // namespace apps::testing
