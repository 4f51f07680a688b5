// The settings window's switches and buttons, the welcome window's start button and the update
// banner's two buttons: handled on the UI thread, the data erasure on a thread of its own.
#pragma once

#include <memory>

#include "apps/recovery/shell/command_link.hpp"
#include "apps/recovery/worker/worker_thread.hpp"

namespace apps {

class MainWindow;
class HelperThreads;
class Translator;

void connect_settings_actions(MainWindow& window, Translator& translator, std::shared_ptr<const CommandLink> link,
                              HelperThreads& threads, PostUpdate post);

}  // namespace apps
