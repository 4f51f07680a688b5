// The log files a user may attach to feedback, as one text.
#pragma once

#include <string>
#include <string_view>

namespace apps {

// A header, then the application log and the engine's logs (newest first), each under a
// title line and cut to its last 150 KiB; the user's name in home folder paths is replaced.
std::string diagnostics_bundle(std::string_view app_key);
// Replaces the user name of the home folder wherever that folder appears in the text.
std::string redact_home_user(std::string_view text);

}  // namespace apps
