// Each language's plural forms for a count: a translation writes "{0|file|files}" where the
// count's noun changes, its forms in the order the language's rule numbers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace apps {

// How many forms a selector carries in the language (1 where nouns do not change).
std::size_t plural_form_count(std::size_t language);
// Which of those forms goes with the count.
std::size_t plural_form_index(std::size_t language, std::uint64_t count);
// The count a filled-in argument shows: its leading digits, group separators skipped;
// nothing when it does not start with a digit.
std::optional<std::uint64_t> count_shown(std::string_view argument);

}  // namespace apps
