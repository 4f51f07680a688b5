// Two small desktop services that need the toolkit: the clipboard, and the toolkit's own
// built-in texts in the current language.
#pragma once

#include <string_view>

namespace apps {

// True when the clipboard took the text.
bool copy_to_clipboard(std::string_view text);
// Loads the toolkit's translation for the current language's code; the untranslated texts
// when there is none. Needs the application object.
void select_toolkit_translation();

}  // namespace apps
