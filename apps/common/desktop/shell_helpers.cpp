/*
 * Starts desktop programs detached from the application and decides what may be handed to them.
 * The openers check or resolve their input, build an argument vector and pass it to start_program,
 * which finds the executable and forks twice so that the program is no child of the caller. An
 * error comes back only for what fails before the watcher runs; a program that fails later leads
 * to the fallback, if there is one, and is not reported.
 */
#include "apps/common/desktop/shell_helpers.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/guest/file_types.hpp"
#include "apps/common/text/text_helpers.hpp"
#include "qvproto/try.hpp"
#include "qvwin/base/host_paths.hpp"

extern char** environ;

namespace apps {
namespace {

std::optional<std::string> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The bound is inclusive so that a colon at the end of PATH still yields its empty last entry,
    // which like other empty entries means the current directory.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string_view::npos) end = dirs.size();
        std::string dir(dirs.substr(start, end - start));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        // Directories can pass the X_OK test too, so a regular file is asked for.
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// The resolved program and a NUL-terminated argument array, made before fork.
struct Command {
    std::string program;
    std::vector<std::string> args;
    std::vector<char*> argv;
    // Call it once, when args has its final content: argv points into those strings, and a copied
    // Command would still point into the original's.
    void finish() {
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
    }
};

std::expected<Command, int> resolve(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::unexpected(EINVAL);
    std::optional<std::string> program = find_program(argv[0]);
    if (!program) return std::unexpected(ENOENT);
    Command c{*program, argv, {}};
    return c;
}

// A text in double quotes with backslashes, quotes and control characters escaped.
std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// White space, C0 and C1 controls and the double quote refuse an address.
bool address_char_refused(std::string_view s, std::size_t i, std::size_t& length) {
    auto u = static_cast<unsigned char>(s[i]);
    length = 1;
    if (u < 0x21 || u == 0x7F || u == '"') return true;
    if (u < 0x80) return false;
    // The length of the UTF-8 sequence lets the caller step over the whole character. C2 with a
    // second byte below A0 covers U+0080 to U+009F, so U+0085, written C2 85, is refused.
    length = (u & 0xE0) == 0xC0 ? 2 : (u & 0xF0) == 0xE0 ? 3 : 4;
    bool c1_control = u == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    return c1_control || unicode_space_length(s, i) != 0;
}

std::string file_uri(const std::filesystem::path& path) {
    std::string uri = "file://";
    for (char c : path.string()) {
        auto u = static_cast<unsigned char>(c);
        bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                     c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
        uri += plain ? std::string(1, c) : fmt::format("%{:02X}", u);
    }
    return uri;
}

}  // namespace

std::expected<void, int> start_program(const std::vector<std::string>& argv,
                                       const std::optional<std::vector<std::string>>& fallback) {
    // Lookup and argument arrays are done before fork, because the child of a process with threads
    // may call only async-signal-safe functions. A program that is not found ends the call here
    // without trying the fallback; a fallback that is not found is dropped.
    auto first = resolve(argv);
    KV_TRY(first);
    first->finish();
    std::optional<Command> second;
    if (fallback) {
        if (auto c = resolve(*fallback)) {
            second = std::move(*c);
            second->finish();
        }
    }
    // Middle process: exits at once so the caller reaps it; its child is the orphaned
    // watcher that runs the program and, when it fails, the fallback.
    pid_t middle = ::fork();
    if (middle < 0) return std::unexpected(errno);
    if (middle == 0) {
        ::setsid();
        pid_t watcher = ::fork();
        // The caller learns from this exit code whether the watcher could be forked. _exit keeps
        // the copied process from running exit handlers or flushing buffers inherited from the
        // caller.
        if (watcher != 0) ::_exit(watcher < 0 ? 127 : 0);
        pid_t child = ::fork();
        if (child == 0) {
            ::execve(first->program.c_str(), first->argv.data(), environ);
            ::_exit(127);
        }
        int status = 0;
        while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        bool ok = child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // A nonzero exit, death by a signal and a failed fork all lead to the fallback, which
        // takes over the watcher's own process.
        if (!ok && second) ::execve(second->program.c_str(), second->argv.data(), environ);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(EAGAIN);
    return {};
}

void shell_open(std::string_view address) {
    bool refused = !address.starts_with("https://");
    for (std::size_t i = 0, n = 1; !refused && i < address.size(); i += n)
        refused = address_char_refused(address, i, n);
    if (refused) {
        // Quoting writes a line break as \x0a, so a refused address cannot start a new line in the
        // log.
        append_log("open_url refused: " + quoted_text(address));
        return;
    }
    auto started = start_program({"xdg-open", std::string(address)});
    if (!started)
        log_line("open_url {}: xdg-open {}", quoted_text(address), started.error());
}

std::expected<void, int> open_in_explorer(std::string_view path) {
    std::filesystem::path item =
        std::filesystem::absolute(std::filesystem::path(std::string(path)));
    std::string uri = file_uri(item);
    // With --print-reply dbus-send waits for the answer and ends unsuccessfully on an error, which
    // is what starts the fallback of opening the parent folder.
    return start_program(
        {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
         "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
         "array:string:" + uri, "string:"},
        std::vector<std::string>{"xdg-open", file_uri(item.parent_path())});
}

std::expected<void, int> open_folder(const std::filesystem::path& folder) {
    return start_program({"xdg-open", file_uri(std::filesystem::absolute(folder))});
}

bool is_openable_data_file(std::string_view name) {
    return file_category(file_extension(name).value_or("")) != FileCategory::Other ||
           decodable_image_type(name) || shell_thumbnail_type(name) || text_preview_type(name);
}

std::expected<void, ShellError> open_data_file(const std::filesystem::path& path) {
    // The type is judged on what the path finally names, so a link cannot dress a program up.
    std::error_code ec;
    std::filesystem::path target = std::filesystem::canonical(qvwin::native_path(path.string()), ec);
    if (ec || !std::filesystem::is_regular_file(target, ec))
        return std::unexpected(ShellError{ShellError::Kind::NotAFile, 0});
    if (!is_openable_data_file(target.filename().string())) {
        append_log("open refused (not a data file): " + quoted_text(target.string()));
        return std::unexpected(ShellError{ShellError::Kind::RefusedType, 0});
    }
    // The resolved path is handed over, not the one given, so the name that was judged is the name
    // that is opened.
    auto started = start_program({"xdg-open", target.string()});
    if (!started)
        return std::unexpected(ShellError{ShellError::Kind::StartFailed, started.error()});
    return {};
}

}  // namespace apps
