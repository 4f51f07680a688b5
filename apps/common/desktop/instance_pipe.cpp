/*
 * Finds a running instance through a socket path worked out from the application id and the user
 * name, and hands it one line. The name is built in the Windows pipe form, and its prefix is cut
 * off again for the socket file. notify_running_instance connects, checks who owns the other end,
 * writes the message and waits for the confirming line. Each failure gives the same false, even
 * one after the message was written.
 */
#include "apps/common/desktop/instance_pipe.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "apps/common/desktop/instance_line.hpp"
#include "apps/common/text/names.hpp"
#include "apps/common/base/sha256.hpp"
#include "apps/common/text/text_helpers.hpp"
#include "qvproto/utf8.hpp"
#include "qvwin/base/host_paths.hpp"
#include "qvwin/base/win_error.hpp"
#include "qvwin/streams/pipes.hpp"

namespace apps {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::uint32_t kBusyRetryMs = 2000;
constexpr std::size_t kReaderBuffer = kInstanceLineLimit;

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One line, or the bytes up to the end of the stream; none on a read error or after the limit.
std::optional<std::string> read_reply_line(qvwin::PipeConnection& pipe) {
    // One deadline covers the whole line, so a peer that sends single bytes cannot stretch the
    // wait.
    auto until = std::chrono::steady_clock::now() + kInstanceReplyLimit;
    std::string line;
    std::array<std::byte, kReaderBuffer> buffer;
    for (;;) {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        auto got =
            qvwin::pipe_read_within(pipe, buffer, std::max(rest, std::chrono::milliseconds(0)));
        if (!got) return std::nullopt;
        if (*got == 0) return line;
        line.append(reinterpret_cast<const char*>(buffer.data()), *got);
        if (auto end = line.find('\n'); end != std::string::npos) {
            // The line feed stays, as instance_reply_confirms trims it; bytes after it are
            // dropped.
            line.resize(end + 1);
            return line;
        }
        if (line.size() >= kInstanceLineLimit) return std::nullopt;
    }
}

}  // namespace

std::string instance_pipe_name(std::string_view app_id) {
    const char* value = std::getenv("USERNAME");
    // A name that is missing or not UTF-8 counts as empty, and the pipe name then ends in its
    // dash.
    std::string user = value != nullptr && !qvproto::check_utf8(value) ? value : "";
    std::string kept;
    for (char c : user)
        if (is_ascii_alnum(c)) kept += c;
    // Dropping characters can make two users alike: "a.b" and "ab" both keep "ab". The shortened
    // one therefore gets the first four digest bytes of the whole name added.
    if (kept.size() < user.size()) {
        Sha256State state;
        state.update(std::span(reinterpret_cast<const std::uint8_t*>(user.data()), user.size()));
        auto digest = sha256_finish(std::move(state));
        kept += lower_hex(std::span(digest.data(), 4));
    }
    return std::string(kPipePrefix) + "kestrelvane-app-" + std::string(app_id) + "-" + kept;
}

std::filesystem::path instance_runtime_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute path is taken; an empty or relative one falls through to the folder named
    // by the user id.
    if (runtime != nullptr && *runtime == '/') return runtime;
    return qvwin::host_root() / "run" / "user" / std::to_string(::geteuid());
}

std::filesystem::path instance_socket_path(std::string_view app_id) {
    return instance_runtime_folder() / instance_pipe_name(app_id).substr(kPipePrefix.size());
}

bool notify_running_instance(std::string_view app_id, std::string_view message) {
    auto path = instance_socket_path(app_id);
    auto pipe = qvwin::connect_pipe_socket(path, 0);
    // Only a busy pipe is worth a second try, with 2000 ms; other errors, such as no instance
    // running, return without that wait.
    if (!pipe && pipe.error().os_code == static_cast<int>(qvwin::kErrorPipeBusy))
        pipe = qvwin::connect_pipe_socket(path, kBusyRetryMs);
    if (!pipe) return false;
    // Another user's socket in our folder is not our instance.
    auto peer = qvwin::pipe_server_peer(*pipe);
    // Checked before the write, so the message does not go to another user's process.
    if (!peer || peer->uid != ::geteuid()) return false;

    std::string line = std::string(message) + "\n";
    if (!qvproto::write_all(*pipe, std::as_bytes(std::span(line.data(), line.size()))))
        return false;
    auto reply = read_reply_line(*pipe);
    return reply && instance_reply_confirms(*reply);
}

}  // namespace apps
