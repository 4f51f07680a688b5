// The interface language at run time: the current language's font, and the settings window's
// language list.
#pragma once

#include <functional>

namespace apps {

class UiGlobals;

// The current language's UI font as the window's and the toolkit's default font, and the
// toolkit's own texts in that language.
void apply_language_font(UiGlobals& globals);

// Saves the chosen row, makes its language current and has every translated text of the
// window evaluated again; then runs `after` (the worker re-posts the texts it owns).
void connect_language_choice(UiGlobals& globals, std::function<void()> after);

}  // namespace apps
