/*
 * Walks the line once with a single index: first the program, where backslashes have no special
 * meaning, then each argument, tracking whether it is inside quotes.
 */
#include "qvwin/service/command_line.hpp"

namespace qvwin {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    // A blank line gives no words, while an empty pair of quotes gives one empty word.
    if (i == line.size()) return words;

    std::string program;
    if (line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') program.push_back(line[i++]);
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && !blank(line[i])) program.push_back(line[i++]);
    }
    words.push_back(std::move(program));

    for (;;) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i == line.size()) break;
        std::string word;
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(line[i]))) {
            if (line[i] == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    // Three backslashes before a quote give 3 / 2 = 1 backslash, and the odd one
                    // makes the quote literal. After an even run the quote is left for the next
                    // turn of the loop, which handles it as a quoting mark.
                    word.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        word.push_back('"');
                        ++i;
                    }
                } else {
                    word.append(n, '\\');
                }
            } else if (line[i] == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    word.push_back('"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                word.push_back(line[i++]);
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace qvwin
