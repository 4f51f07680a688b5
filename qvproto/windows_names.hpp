// Guest file names that Windows cannot show: reserved characters and trailing spaces and
// dots move to the private-use area at U+F000 plus their code, and back.
#pragma once

#include <string>
#include <string_view>

namespace qvproto {

std::string to_windows_name(std::string_view guest_name);
std::string to_guest_name(std::string_view windows_name);

}  // namespace qvproto
