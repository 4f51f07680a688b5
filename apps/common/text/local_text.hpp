// A user text kept as what makes it rather than as the text it made: read again after a change of
// language (a failure on the error line, a caption, a paused export's reason), it is made again in
// that language.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/common/text/display_format.hpp"
#include "apps/common/text/translation.hpp"

namespace apps {

// A text's source (its key in the tables) passed as an argument of a local text: put in the
// language of the moment along with it.
struct SourceText {
    std::string_view source;
};

// A number of bytes passed as an argument of a local text: its unit words follow the language too.
struct ByteSize {
    std::uint64_t bytes;
};

class LocalText {
  public:
    // A text made elsewhere (the engine's, the system's): a whole source-language text is found
    // in each language, any other stays as it was made.
    LocalText(std::string made)  // NOLINT(google-explicit-constructor): every made text is one
        : render_([made = std::move(made)] { return std::string(tr(made)); }) {}
    LocalText(const char* made) : LocalText(std::string(made)) {}  // NOLINT(google-explicit-constructor)
    explicit LocalText(std::function<std::string()> render) : render_(std::move(render)) {}

    // The text in the language of the moment.
    std::string text() const { return render_(); }
    const std::function<std::string()>& maker() const { return render_; }

    friend bool operator==(const LocalText& kept, std::string_view text) { return kept.text() == text; }
    friend std::ostream& operator<<(std::ostream& out, const LocalText& kept) { return out << kept.text(); }

  private:
    std::function<std::string()> render_;
};

namespace local_text_detail {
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
inline std::function<std::string()> argument_maker(const LocalText& value) { return value.maker(); }
}  // namespace local_text_detail

// The local text of a source text (with "{0}"-style placeholders) and its arguments; an argument
// that is a SourceText, a ByteSize or a LocalText is itself made in the language of the moment,
// any other as given (paths, numbers, the system's words).
template <typename... Args>
LocalText local_text(std::string_view source, const Args&... args) {
    std::vector<std::function<std::string()>> makers{local_text_detail::argument_maker(args)...};
    return LocalText([source = std::string(source), makers = std::move(makers)] {
        std::vector<std::string> texts;
        texts.reserve(makers.size());
        for (const auto& make : makers) texts.push_back(make());
        return fill_placeholders(tr(source), texts);
    });
}

// A text made elsewhere (the system's), kept as it was made in every language.
inline LocalText made_text(std::string text) {
    return LocalText([text = std::move(text)] { return text; });
}

}  // namespace apps
