/*
 * Replaces the values of secret fields by a mask in request pairs and in running text.
 * mask_secrets scans once from left to right and copies what is not a secret; on a hit it copies
 * the name and separator, writes the mask and jumps past the value. Both ways in share one list of
 * names, so a name added there takes effect in both.
 */
#include "apps/common/desktop/log_secrets.hpp"

#include <array>

namespace apps {
namespace {

constexpr std::array<std::string_view, 4> kSecretFields = {"key", "passphrase", "password",
                                                           "recoveryKey"};

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// An unquoted value may hold blanks and commas: it runs to the next "&" of a form or the end
// of the line. After a quoted (JSON) name it is a bare JSON value, which ends at "," "}" "]".
std::size_t unquoted_value_end(std::string_view text, std::size_t at, bool json) {
    while (at < text.size() && text[at] != '&' && text[at] != '\n' && text[at] != '\r' &&
           !(json && (text[at] == ',' || text[at] == '}' || text[at] == ']')))
        ++at;
    return at;
}

// A backslash takes the next character with it, so an escaped quote does not end the value; a
// backslash at the very end steps one past the text, hence the min.
std::size_t json_string_end(std::string_view text, std::size_t at) {
    while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
    return std::min(at, text.size());
}

}  // namespace

bool is_secret_field(std::string_view key) {
    for (std::string_view name : kSecretFields) {
        if (key == name) return true;
    }
    return false;
}

std::vector<std::pair<std::string, std::string>> collect_request_fields(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(pairs.size());
    for (const auto& [key, value] : pairs)
        out.emplace_back(key, is_secret_field(key) ? std::string(kMaskedValue) : value);
    return out;
}

std::string mask_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool masked = false;
        // A name counts only when it stands alone: "monkey=1" is copied unchanged because its
        // "key" follows a name character, and "keyboard=1" because one comes after.
        if (i == 0 || !is_name_char(text[i - 1])) {
            for (std::string_view name : kSecretFields) {
                std::string_view rest = text.substr(i);
                bool quoted = rest.starts_with('"') && rest.substr(1).starts_with(name) &&
                              rest.substr(1 + name.size()).starts_with('"');
                // The two extra bytes are the quotes around a JSON name. In {"key": "ab"} the
                // match starts at 1, after is 6 at the colon, value is 8 and the closing quote is
                // at 11, so copying goes on at 12.
                std::size_t after = i + name.size() + (quoted ? 2 : 0);
                if (!quoted && !(rest.starts_with(name) &&
                                 (after >= text.size() || !is_name_char(text[after]))))
                    continue;
                std::size_t sep = after;
                while (sep < text.size() && text[sep] == ' ') ++sep;
                if (sep >= text.size() || (text[sep] != '=' && text[sep] != ':')) continue;
                std::size_t value = sep + 1;
                while (value < text.size() && text[value] == ' ') ++value;
                out.append(text.substr(i, value - i));
                std::size_t end = 0;
                if (value < text.size() && text[value] == '"') {
                    end = json_string_end(text, value + 1);
                    out += '"';
                    out += kMaskedValue;
                    // A string without a closing quote is masked to the end of the text and gets
                    // no quote added.
                    if (end < text.size()) out += '"';
                    i = std::min(end + 1, text.size());
                } else {
                    end = unquoted_value_end(text, value, quoted);
                    out += kMaskedValue;
                    i = end;
                }
                masked = true;
                break;
            }
        }
        if (!masked) out.push_back(text[i++]);
    }
    return out;
}

}  // namespace apps
