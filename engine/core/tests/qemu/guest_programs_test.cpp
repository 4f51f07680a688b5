// Every program the guest's scripts run is in both guest images: the QEMU image carries its own,
// the hosted image shows the host's /usr under its own /usr/bin, without the host's /etc (so a
// program that is only a link into /etc/alternatives is missing there).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "qvwin/base/tests/test_support.hpp"

namespace engine::testing {
namespace {

// Commands the shell runs itself, and its reserved words.
const std::set<std::string> kShellOwn{
    "!",       "{",        "}",      ":",     ".",     "[",      "break",   "case",  "cd",
    "command", "continue", "do",     "done",  "echo",  "elif",   "else",    "esac",  "eval",
    "exec",    "exit",     "export", "false", "fi",    "for",    "getopts", "if",    "in",
    "kill",    "local",    "printf", "pwd",   "read",  "return", "set",     "shift", "test",
    "then",    "trap",     "true",   "type",  "umask", "unset",  "until",   "wait",  "while"};
// Words after which the next word is again a command.
const std::set<std::string> kBeforeCommand{"!",    "{",  "do",   "elif",  "else",
                                           "exec", "if", "then", "until", "while"};

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' ||
           c == '+' || c == '[' || c == ']' || c == ':' || c == '=' || c == '/' || c == ',' ||
           c == '*' || c == '!' || c == '{' || c == '}' || c == '%' || c == '@' || c == '?' ||
           c == '~' || c == '^';
}

// The names a POSIX shell script runs as commands: the first word of each simple command, in
// command substitutions too; quoted text, comments, here-documents and case patterns are no
// commands, nor are the script's own functions and the shell's own commands.
class CommandWords {
  public:
    explicit CommandWords(std::string text) : s_(std::move(text)) {
        std::istringstream lines(s_);
        for (std::string line; std::getline(lines, line);) {
            const auto start = line.find_first_not_of(" \t");
            const auto paren = line.find("() {");
            if (start != std::string::npos && paren != std::string::npos && paren > start)
                functions_.insert(line.substr(start, paren - start));
        }
        code(false);
    }

    std::set<std::string> programs() const {
        std::set<std::string> found;
        for (const auto& w : words_)
            if (!kShellOwn.contains(w) && !functions_.contains(w)) found.insert(w);
        return found;
    }

  private:
    char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

    void skip_single_quoted() {
        const auto end = s_.find('\'', i_ + 1);
        i_ = end == std::string::npos ? s_.size() : end + 1;
    }

    void skip_to_close(char close) {
        int depth = 0;
        const char open = close == ')' ? '(' : '{';
        for (; i_ < s_.size(); ++i_) {
            if (s_[i_] == open) ++depth;
            if (s_[i_] == close && --depth == 0) {
                ++i_;
                return;
            }
        }
    }

    // After "$": a substitution, an arithmetic expansion or a parameter.
    void dollar() {
        ++i_;
        if (at(i_) == '(' && at(i_ + 1) == '(') {
            skip_to_close(')');
        } else if (at(i_) == '(') {
            ++i_;
            code(true);
        } else if (at(i_) == '{') {
            skip_to_close('}');
        } else if (std::isalpha(static_cast<unsigned char>(at(i_))) || at(i_) == '_') {
            while (std::isalnum(static_cast<unsigned char>(at(i_))) || at(i_) == '_') ++i_;
        } else if (i_ < s_.size()) {
            ++i_;  // $?, $#, $1 and the like
        }
    }

    void double_quoted() {
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            if (s_[i_] == '\\')
                i_ += 2;
            else if (s_[i_] == '$')
                dollar();
            else
                ++i_;
        }
        ++i_;
    }

    void end_of_line() {
        ++i_;
        for (const auto& delimiter : heredocs_) {
            while (i_ < s_.size()) {
                auto end = s_.find('\n', i_);
                if (end == std::string::npos) end = s_.size();
                std::string line = s_.substr(i_, end - i_);
                i_ = end + 1;
                if (line.erase(0, line.find_first_not_of('\t')) == delimiter) break;
            }
        }
        heredocs_.clear();
    }

    // Shell code up to its end, or up to the ")" closing a command substitution when `nested`.
    void code(bool nested) {
        bool command = true;
        bool assigning = false;  // in the value of an assignment before a command
        bool after_env = false;  // in env's options, before the program it runs
        std::vector<int> cases;  // per open case: 0 before "in", 1 at a pattern, 2 in its commands
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (std::string(" \t\n;|&()<>").find(c) != std::string::npos) assigning = false;
            if (c == ' ' || c == '\t') {
                ++i_;
            } else if (c == '\n') {
                end_of_line();
                command = true;
            } else if (c == '#') {
                i_ = s_.find('\n', i_);
                if (i_ == std::string::npos) i_ = s_.size();
            } else if (c == '\\') {
                i_ += 2;
            } else if (c == ';' || c == '|' || c == '&') {
                if (c == ';' && at(i_ + 1) == ';' && !cases.empty()) cases.back() = 1;
                i_ += (at(i_ + 1) == c) ? 2 : 1;
                command = true;
            } else if (c == '(') {
                ++i_;
                command = true;
            } else if (c == ')') {
                ++i_;
                if (nested) return;
                command = false;
            } else if (c == '<' || c == '>') {
                const bool heredoc = c == '<' && at(i_ + 1) == '<';
                while (at(i_) == '<' || at(i_) == '>' || at(i_) == '&' || at(i_) == '-') ++i_;
                while (at(i_) == ' ') ++i_;
                std::string target;
                while (i_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[i_])) &&
                       s_[i_] != ';' && s_[i_] != ')')
                    target += s_[i_++];
                if (heredoc) {
                    std::erase(target, '\'');
                    std::erase(target, '"');
                    heredocs_.push_back(target);
                }
            } else if (c == '\'') {
                skip_single_quoted();
                command = command && assigning;
            } else if (c == '"') {
                double_quoted();
                command = command && assigning;
            } else if (c == '$') {
                dollar();
                command = command && assigning;
            } else if (c == '`') {
                i_ = s_.find('`', i_ + 1) + 1;
                command = command && assigning;
            } else if (!cases.empty() && cases.back() == 1) {
                // A case pattern, up to its ")", unless the case ends here.
                if (s_.compare(i_, 4, "esac") == 0 && !is_name_char(at(i_ + 4))) {
                    i_ += 4;
                    cases.pop_back();
                    command = false;
                    continue;
                }
                while (i_ < s_.size() && s_[i_] != ')') {
                    if (s_[i_] == '\'')
                        skip_single_quoted();
                    else
                        ++i_;
                }
                ++i_;
                cases.back() = 2;
                command = true;
            } else {
                std::string word;
                while (i_ < s_.size() && is_name_char(s_[i_])) word += s_[i_++];
                const bool whole =
                    std::string("'\"$`\\").find(at(i_)) == std::string::npos || at(i_) == '\0';
                if (word.empty()) {
                    ++i_;
                    continue;
                }
                if (assigning) {
                    // the value of an assignment goes on
                } else if (word == "case") {
                    cases.push_back(0);
                    command = false;
                } else if (word == "in" && !cases.empty() && cases.back() == 0) {
                    cases.back() = 1;
                } else if (word == "esac" && !cases.empty()) {
                    cases.pop_back();
                    command = false;
                } else if (command && word.find('=') != std::string::npos) {
                    assigning = !whole;
                } else if (command && kBeforeCommand.contains(word)) {
                } else if (command && after_env && word.starts_with('-')) {
                } else if (command) {
                    if (whole && !std::isdigit(static_cast<unsigned char>(word[0])))
                        words_.insert(word);
                    // env runs the program named after its options and settings.
                    after_env = whole && word == "env";
                    command = after_env;
                }
            }
        }
    }

    std::string s_;
    std::size_t i_ = 0;
    std::set<std::string> words_;
    std::set<std::string> functions_;
    std::vector<std::string> heredocs_;
};

std::set<std::string> programs_of(const fs::path& script) {
    std::ifstream in(script);
    std::stringstream text;
    text << in.rdbuf();
    return CommandWords(text.str()).programs();
}

// The folders a root shows from the host: the hosted VM's view of the host's system.
bool shown_from_host(const std::string& path) {
    for (const char* folder : {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/"})
        if (path.starts_with(folder)) return true;
    return false;
}

// Whether `path` (absolute, in the guest) is a program in a root made of `layers` (searched in
// order; "/" stands for the host's folders the hosted VM shows), following links as the guest
// would.
bool runs_in(const std::vector<fs::path>& layers, std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        bool found = false;
        for (const fs::path& layer : layers) {
            if (layer == "/" && !shown_from_host(path)) continue;
            const fs::path here = layer == "/" ? fs::path(path) : layer / path.substr(1);
            struct stat info {};
            if (::lstat(here.c_str(), &info) != 0) continue;
            if (!S_ISLNK(info.st_mode)) return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
            const fs::path target = fs::read_symlink(here);
            path = target.is_absolute()
                       ? target.string()
                       : (fs::path(path).parent_path() / target).lexically_normal().string();
            found = true;
            break;
        }
        if (!found) return false;
    }
    return false;
}

bool on_path(const std::vector<fs::path>& layers, const std::string& program) {
    for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (runs_in(layers, folder + program)) return true;
    return false;
}

// An initrd unpacked into `into`, whatever compression the kernel reads it with.
std::string unpack_initrd(const fs::path& initrd, const fs::path& into) {
    fs::create_directories(into);
    return shell_output("cd '" + into.string() + "' && f='" + initrd.string() +
                        "' && case $(od -An -tx1 -N4 \"$f\" | tr -d ' ') in "
                        "1f8b*) gzip -dc \"$f\" ;; 02214c18|04224d18) lz4 -dc \"$f\" ;; 28b52ffd) "
                        "zstd -dc \"$f\" ;; "
                        "esac | cpio -id --quiet 2>&1 && [ -e init ] || echo not unpacked");
}

const fs::path kScripts = KV_GUEST_IMAGE_SOURCE_DIR;

TEST(GuestPrograms, TheScriptsCallsAreFoundInTheirText) {
    const auto programs = programs_of(kScripts / "kestrelvane-recover");
    for (const char* program :
         {"awk", "photorec", "fls", "icat", "debugfs", "dd", "od", "mkfs.ext4", "cryptsetup",
          "losetup", "blkid", "find", "sed", "sort", "du", "paste", "sync", "comm", "env"})
        EXPECT_TRUE(programs.contains(program)) << program;
    // Functions, variables, case patterns, awk's own program text and here-documents are no
    // programs.
    for (const char* word :
         {"fail", "save_as", "undelete", "carve", "ext4", "getline", "split", "extent", "sh"})
        EXPECT_FALSE(programs.contains(word)) << word;
    const auto init = programs_of(kScripts / "init");
    for (const char* program : {"mount", "modprobe", "qv-relay", "qv-hostshare", "vellumd", "mountpoint"})
        EXPECT_TRUE(init.contains(program)) << program;
    EXPECT_FALSE(init.contains("hostshare"));
}

struct Image {
    const char* name;
    const char* initrd;
    bool shows_host;
};

void PrintTo(const Image& image, std::ostream* out) {
    *out << image.name;
}

class GuestImagePrograms : public ::testing::TestWithParam<Image> {};

TEST_P(GuestImagePrograms, HoldEveryProgramTheScriptsCall) {
    const Image& image = GetParam();
    if (!fs::exists(image.initrd)) GTEST_SKIP() << image.name << " image was not built";
    if (std::system("command -v cpio >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs cpio";
    qvwin::testing::TempDir unpacked;
    ASSERT_EQ(unpack_initrd(image.initrd, unpacked.path()), "");
    std::vector<fs::path> layers{unpacked.path()};
    if (image.shows_host) layers.push_back("/");
    std::set<std::string> programs;
    for (const char* script : {"init", "kestrelvane-recover"})
        programs.merge(programs_of(kScripts / script));
    ASSERT_TRUE(programs.contains("awk"));
    for (const std::string& program : programs) EXPECT_TRUE(on_path(layers, program)) << program;
}

INSTANTIATE_TEST_SUITE_P(
    GuestImages, GuestImagePrograms,
    ::testing::Values(Image{"hosted", KV_GUEST_IMAGE_DIR "/initrd.cpio.gz", true},
                      Image{"qemu", KV_GUEST_IMAGE_DIR "-qemu/initrd.cpio.gz", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace engine::testing
