// What a screen reader is told about the window's items, over the toolkit's own accessibility:
// an item that is not visible is not in the tree, an item that is not enabled (itself, or under
// an open dialog) carries the disabled state, and neither takes an accessible action; a progress
// bar is read with its value, and a screen reader hears the value move.
#pragma once

namespace apps {

// Once, after the first window is made: the toolkit's own accessibility for its items is in
// place by then, and this one is asked first.
void install_accessible_items();

}  // namespace apps
