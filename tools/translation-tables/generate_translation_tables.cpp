// Build step: turns the translation files (one per language, "source<TAB>translation" per
// line, keyed by the Simplified Chinese source text) into sorted constant C++ tables.
// Refuses a file with a duplicate key, a malformed line or a translation whose placeholders
// differ from its key's. A translation written as a lone "=" is the source text itself: the
// table leaves it out and the lookup falls back to the source.
//
// usage: generate_translation_tables OUTPUT.cpp INDEX=FILE...
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Table {
    int index = 0;
    std::map<std::string, std::string> pairs;  // std::string orders bytes as unsigned
    std::set<std::string> same;
};

bool fail(const std::string& where, const std::string& why) {
    std::cerr << where << ": " << why << "\n";
    return false;
}

// "\t", "\n" and "\\" escapes; false for any other backslash sequence.
bool unescape(const std::string& in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out.push_back(in[i]);
            continue;
        }
        if (++i == in.size()) return false;
        switch (in[i]) {
            case 't':
                out.push_back('\t');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case '\\':
                out.push_back('\\');
                break;
            default:
                return false;
        }
    }
    return true;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The placeholders as the fill step sees them: explicit indexes and the number of "{}".
std::multiset<std::string> placeholders(const std::string& text) {
    std::multiset<std::string> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((text[i] == '{' || text[i] == '}') && i + 1 < text.size() && text[i + 1] == text[i]) {
            ++i;
            continue;
        }
        if (text[i] != '{') continue;
        std::size_t close = text.find('}', i + 1);
        if (close == std::string::npos) break;
        std::string name = text.substr(i + 1, close - i - 1);
        while (!name.empty() && blank(name.front())) name.erase(name.begin());
        while (!name.empty() && blank(name.back())) name.pop_back();
        if (!name.empty() && name.front() == '+') name.erase(name.begin());
        bool digits = name.find_first_not_of("0123456789") == std::string::npos;
        if (!digits) continue;
        while (name.size() > 1 && name.front() == '0') name.erase(name.begin());
        found.insert(name.empty() ? "{}" : name);
        i = close;
    }
    return found;
}

bool read_table(const std::string& path, Table& table) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(path, "cannot be read");
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string where = path + ":" + std::to_string(number);
        if (!line.empty() && line.back() == '\r') return fail(where, "carriage return in the line");
        if (line.empty() || line.front() == '#') continue;
        std::size_t tab = line.find('\t');
        if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos)
            return fail(where, "expected one tab between the source text and its translation");
        std::string source;
        std::string text;
        if (!unescape(line.substr(0, tab), source) || !unescape(line.substr(tab + 1), text))
            return fail(where, "bad backslash escape");
        if (source.empty() || text.empty()) return fail(where, "empty source or translation");
        if (table.pairs.count(source) != 0 || table.same.count(source) != 0)
            return fail(where, "duplicate key \"" + source + "\"");
        if (text == "=") {
            table.same.insert(source);
            continue;
        }
        if (placeholders(source) != placeholders(text))
            return fail(where, "placeholders differ from the key's in \"" + text + "\"");
        table.pairs.emplace(source, text);
    }
    return true;
}

std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: generate_translation_tables OUTPUT.cpp INDEX=FILE...\n";
        return 2;
    }
    std::vector<Table> tables;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        std::size_t eq = arg.find('=');
        if (eq == std::string::npos) return fail(arg, "expected INDEX=FILE") ? 0 : 2;
        Table table;
        table.index = std::stoi(arg.substr(0, eq));
        if (!read_table(arg.substr(eq + 1), table)) return 1;
        tables.push_back(std::move(table));
    }
    std::ostringstream out;
    out << "// Generated from apps/common/translations; do not edit.\n"
        << "#include \"apps/common/text/translation.hpp\"\n\nnamespace apps {\nnamespace {\n\n";
    for (const Table& t : tables) {
        out << "constexpr TranslationPair kTable" << t.index << "[] = {\n";
        for (const auto& [source, text] : t.pairs)
            out << "    {" << literal(source) << ", " << literal(text) << "},\n";
        if (t.pairs.empty()) out << "    {\"\", \"\"},\n";
        out << "};\nconstexpr std::string_view kSame" << t.index << "[] = {\n";
        for (const auto& source : t.same) out << "    " << literal(source) << ",\n";
        if (t.same.empty()) out << "    \"\",\n";
        out << "};\n\n";
    }
    out << "}  // namespace\n\nstd::span<const TranslationPair> translation_table(std::size_t "
           "language) {\n"
        << "    switch (language) {\n";
    for (const Table& t : tables) {
        out << "        case " << t.index << ": return std::span<const TranslationPair>(kTable"
            << t.index << ")" << (t.pairs.empty() ? ".first(0)" : "") << ";\n";
    }
    out << "        default: return {};\n    }\n}\n\n"
        << "std::span<const std::string_view> translation_same_as_source(std::size_t language) {\n"
        << "    switch (language) {\n";
    for (const Table& t : tables) {
        out << "        case " << t.index << ": return std::span<const std::string_view>(kSame"
            << t.index << ")" << (t.same.empty() ? ".first(0)" : "") << ";\n";
    }
    out << "        default: return {};\n    }\n}\n\n}  // namespace apps\n";

    std::string text = out.str();
    std::string output = argv[1];
    std::ifstream existing(output, std::ios::binary);
    std::stringstream old;
    old << existing.rdbuf();
    if (existing && old.str() == text) return 0;  // unchanged: no rebuild of its users
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << text;
    return file ? 0 : 1;
}
