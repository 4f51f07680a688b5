// The recovery program's start and end: language, screenshot mode, single instance, the main
// window with its globals and handlers, the event loop.
#pragma once

namespace apps {

// The exit code: 0 after a normal end or when a running instance took over, 1 after writing
// "Error: " and the reason to standard error.
int app_main(int argc, char** argv);

}  // namespace apps
