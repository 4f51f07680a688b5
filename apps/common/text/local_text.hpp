// A user text kept as its source and arguments rather than as the text they made: read again after
// a change of language, it is made again in that language.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/common/text/translation.hpp"

namespace apps {

struct LocalText {
    std::string source;             // with "{0}"-style placeholders; looked up in the tables
    std::vector<std::string> args;  // as given (paths, numbers, the system's words)

    // The text in the language of the moment.
    std::string text() const { return fill_placeholders(tr(source), args); }

    bool operator==(const LocalText&) const = default;
    friend bool operator==(const LocalText& kept, std::string_view made) { return kept.text() == made; }
    friend std::ostream& operator<<(std::ostream& out, const LocalText& text) { return out << text.text(); }
};

template <typename... Args>
LocalText local_text(std::string_view source, const Args&... args) {
    return LocalText{std::string(source), {display_text(args)...}};
}

// A text made elsewhere (the system's), kept as it was made.
inline LocalText made_text(std::string text) {
    return LocalText{"{0}", {std::move(text)}};
}

}  // namespace apps
