// Splitting a Windows command line into its words, as programs started from it see them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvwin {

// The first word (the program) ends at the closing quote or the first blank; the others
// follow the usual rules: 2n backslashes before a quote give n and toggle quoting,
// 2n+1 give n and a literal quote, "" inside quotes is a literal quote.
std::vector<std::string> split_command_line(std::string_view line);

}  // namespace qvwin
