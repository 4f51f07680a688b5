// What a screen reader is told about the window's items, over the toolkit's own accessibility:
// an item that is not visible is not in the tree, an item that is not enabled (itself, or under
// an open dialog) carries the disabled state, and neither takes an accessible action; a progress
// bar is read with its value, and a screen reader hears the value move. The results' table and
// list are read over all their rows, with column headers, each cell's place and selection, and
// rows selected through them; a screen reader hears the selection change and the keys move.
#pragma once

namespace apps {

// Once, after the first window is made: the toolkit's own accessibility for its items is in
// place by then, and this one is asked first.
void install_accessible_items();

}  // namespace apps
