// A failure or notice for the window's error line, kept as what makes it rather than as the text
// it made: shown again after a change of language, it is made again in that language.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/common/engine_client/engine_connection.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/text/translation.hpp"

namespace apps {

// A text's source (its key in the tables) passed as an argument of a notice: put in the
// language of the moment along with the notice.
struct SourceText {
    std::string_view source;
};

// A number of bytes passed as an argument of a notice: its unit words follow the language too.
struct ByteSize {
    std::uint64_t bytes;
};

class Notice {
  public:
    // A text made elsewhere (the engine's, the system's): a whole source-language text is found
    // in each language, any other stays as it was made.
    Notice(std::string made)  // NOLINT(google-explicit-constructor): every made text is one
        : render_([made = std::move(made)] { return engine_state_text(made); }) {}
    Notice(const char* made) : Notice(std::string(made)) {}  // NOLINT(google-explicit-constructor)
    explicit Notice(std::function<std::string()> render) : render_(std::move(render)) {}

    // The text in the language of the moment.
    std::string text() const { return render_(); }
    const std::function<std::string()>& maker() const { return render_; }

    friend bool operator==(const Notice& notice, std::string_view text) { return notice.text() == text; }
    friend std::ostream& operator<<(std::ostream& out, const Notice& notice) { return out << notice.text(); }

  private:
    std::function<std::string()> render_;
};

namespace notice_detail {
template <typename T>
std::function<std::string()> argument_maker(const T& value) {
    return [text = display_text(value)] { return text; };
}
inline std::function<std::string()> argument_maker(const SourceText& value) {
    return [source = std::string(value.source)] { return std::string(tr(source)); };
}
inline std::function<std::string()> argument_maker(const ByteSize& value) {
    return [bytes = value.bytes] { return format_size(bytes); };
}
inline std::function<std::string()> argument_maker(const Notice& value) { return value.maker(); }
}  // namespace notice_detail

// The notice of a source text (with "{0}"-style placeholders) and its arguments; an argument
// that is a SourceText, a ByteSize or a Notice is itself made in the language of the moment.
template <typename... Args>
Notice notice(std::string_view source, const Args&... args) {
    std::vector<std::function<std::string()>> makers{notice_detail::argument_maker(args)...};
    return Notice([source = std::string(source), makers = std::move(makers)] {
        std::vector<std::string> texts;
        texts.reserve(makers.size());
        for (const auto& make : makers) texts.push_back(make());
        return fill_placeholders(tr(source), texts);
    });
}

}  // namespace apps
