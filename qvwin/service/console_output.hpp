// Console output and thread names for the engine's command line and crash hook.
//
// Stand-in on this OS: a terminal is a tty; the ANSI code page is the locale's, which is
// UTF-8 here, so redirected text keeps its bytes and only gains the CR LF line end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvwin {

// Standard output (false) or standard error (true).
bool console_is_terminal(bool error_stream);
// Writes the bytes as they are; errors are ignored.
void write_console_bytes(bool error_stream, std::string_view bytes);

void set_current_thread_name(std::string_view name);
// The name given to the calling thread; none when it has none of its own.
std::optional<std::string> current_thread_name();
bool is_main_thread();

}  // namespace qvwin
