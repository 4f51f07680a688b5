// Choosing the interface language: command line, environment, the saved setting and the
// user's locale; saving a choice from the settings list; the web addresses per language.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace apps {

// The code named by "--lang" / "--lang=" (args[0] is the program), else KESTRELVANE_LANG.
std::optional<std::string> select_language(std::span<const std::string> args);
std::optional<std::size_t> language_index_for_code(std::string_view code);
// From the user's locale (LC_ALL, LC_MESSAGES, LANG here); English when it does not map.
std::size_t locale_language();
void apply_language_setting();
void init_language(std::span<const std::string> args);
// Row of the settings list: 0 follows the system, else language index + 1.
std::size_t read_language_setting();
void save_language(std::size_t choice);
std::vector<std::string> language_choices();

std::string help_page_url(std::string_view page);
std::string privacy_policy_url();

}  // namespace apps
