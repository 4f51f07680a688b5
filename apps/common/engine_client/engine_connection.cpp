/*
 * Finds the pipe for an edition, connects to it, and refuses the connection unless the process at
 * the other end passes a check of its user and then of its process id or image path. When the
 * first connect fails, the service is started and the pipe tried once more. The open pipe then
 * goes into a link whose reading state starts empty. Failures on the way become an EngineError,
 * where a field beside the code tells a broken link from a late answer.
 */
#include "apps/common/engine_client/engine_connection.hpp"

#include <unistd.h>

#include <cstdlib>

#include "apps/common/desktop/desktop_system.hpp"
#include "apps/common/text/translation.hpp"
#include "qvproto/engine_messages.hpp"
#include "qvproto/try.hpp"
#include "qvwin/base/host_paths.hpp"
#include "qvwin/base/own_executable.hpp"
#include "qvwin/base/system_helpers.hpp"
#include "qvwin/base/utf8_text.hpp"
#include "qvwin/base/win_error.hpp"
#include "qvwin/service/service_manager.hpp"

namespace apps {
namespace {

constexpr std::int64_t kUnavailable = qvproto::status_number(qvproto::StatusCode::Unavailable);
// The first wait is short because a failure only leads on to starting the service; the second
// leaves a service just started time to open its pipe. Together they allow 16 seconds of
// connecting, besides the start itself.
constexpr std::uint32_t kFirstAttemptMs = 1000;
constexpr std::uint32_t kAfterStartMs = 15000;

constexpr std::string_view kCouldNotStart = "Kestrelvane 后台服务没有运行，也没能启动（{0}）";
constexpr std::string_view kNotTheEngine =
    "连接到的不是 Kestrelvane 后台服务（{0}），已断开。请重新安装 Kestrelvane，或检查电脑上的可疑程序。";
constexpr std::string_view kUnknownProgram = "无法识别的程序";
constexpr std::string_view kConnectionBroke = "和 Kestrelvane 后台服务的连接断开了，请再试一次。";
// A disk that stops answering holds up whatever the engine reads from it.
constexpr std::string_view kAnswerLate = "Kestrelvane 后台服务没有及时回答，可能正在等磁盘响应。请稍后再试。";
// Said by the engine as a whole, in the source language, while it shuts down.
constexpr std::string_view kEngineStopping = "后台服务正在停止，请稍后再试。";
// The app's own failures are put in the current language where they are made: a text that
// carries an argument is never taken apart again to be translated.
std::string fill(std::string_view templ, std::string_view argument) {
    return format_translated(templ, argument);
}

// Only the path is lowered here, so the prefix must already be in lower case or nothing matches.
bool starts_with_lower(std::string_view path, std::string_view lower_prefix) {
    return qvwin::unicode_lower(path).starts_with(lower_prefix);
}

// Why the service did not start, in the app's words: the system's own text comes in the
// system's language, not the window's.
std::string service_start_failure(std::uint32_t error) {
    switch (error) {
        case qvwin::kErrorServiceDoesNotExist: return std::string(tr("服务没有安装"));
        case qvwin::kErrorServiceDisabled: return std::string(tr("服务已被禁用"));
        case qvwin::kErrorServiceRequestTimeout: return std::string(tr("服务没有及时响应"));
        default: return format_translated("错误代码 {0}", error);
    }
}

// The server's image path as Windows gave it, or the translated "unknown program".
EngineError not_the_engine(const std::optional<std::string>& image) {
    return EngineError{fill(kNotTheEngine, image ? std::string_view(*image) : tr(kUnknownProgram)),
                       kUnavailable, {}};
}

// A server of another non-root user is never the engine, wherever the app runs from.
bool trusted_server_user(const qvwin::PipePeer& peer) {
    return peer.uid == 0 || peer.uid == ::geteuid();
}

std::expected<void, EngineError> check_server(const qvwin::PipeConnection& pipe,
                                              std::string_view service) {
    auto peer = qvwin::pipe_server_peer(pipe);
    // A pid of zero or less names no process and must be refused before the cast: -1 would turn
    // into 4294967295.
    if (!peer || peer->pid <= 0) return std::unexpected(not_the_engine(std::nullopt));
    auto pid = static_cast<std::uint32_t>(peer->pid);
    // Looked up before the user check so that a refusal can name the program.
    auto image = qvwin::process_image_path(pid);
    if (!trusted_server_user(*peer)) return std::unexpected(not_the_engine(image));

    auto own = qvwin::own_executable_path();
    if (server_accepted(own ? own->string() : std::string(), engine_folder_prefix(),
                        running_service_pid(service), pid, image))
        return {};
    return std::unexpected(not_the_engine(image));
}

}  // namespace

std::string engine_folder_prefix() {
    std::string base;
    // ProgramW6432 goes first because ProgramFiles names the x86 folder in a 32-bit process on
    // 64-bit Windows. A variable that is set but empty counts as missing.
    for (const char* name : {"ProgramW6432", "ProgramFiles"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            base = value;
            break;
        }
    }
    if (base.empty()) base = (qvwin::host_root() / "Program Files").string();
    while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    // The closing separator is part of the prefix: without it a sibling folder such as
    // "Kestrelvane2" would match too. A base of "/srv/Program Files/" gives "/srv/program
    // files/kestrelvane/" where the separator is a slash.
    base += std::filesystem::path::preferred_separator;
    base += "Kestrelvane";
    base += std::filesystem::path::preferred_separator;
    return qvwin::unicode_lower(base);
}

bool server_accepted(std::string_view own_path, std::string_view prefix,
                     std::optional<std::uint32_t> service_pid, std::uint32_t server_pid,
                     const std::optional<std::string>& server_image) {
    // A copy started elsewhere is a developer's: it talks to whatever serves the pipe.
    if (!starts_with_lower(own_path, prefix)) return true;
    // A matching pid is enough even when the image path could not be read. With no running
    // service, or another pid, the image has to lie under the prefix.
    if (service_pid && *service_pid == server_pid) return true;
    return server_image && starts_with_lower(*server_image, prefix);
}

EngineEndpoint engine_endpoint(std::string_view edition) {
    // Both views point at string literals, so the endpoint may outlive the edition text passed in.
    if (qvproto::is_recovery_edition(edition))
        return {"KestrelvaneRescueEngine", "\\\\.\\pipe\\KestrelvaneRescueEngine"};
    return {"KestrelvaneEngine", "\\\\.\\pipe\\KestrelvaneEngine"};
}

std::string failure_reason(const EngineError& error) {
    return qvproto::text_map_get(error.fields, qvproto::reason::kField).value_or("");
}

EngineError broken_link_error(const qvproto::IoError& failure) {
    return EngineError{std::string(kConnectionBroke),
                       kUnavailable,
                       {{"detail", failure.to_string()}, {std::string(kOwnLinkField), std::string(kLinkBroken)}}};
}

EngineError slow_answer_error() {
    return EngineError{std::string(kAnswerLate),
                       kUnavailable,
                       {{std::string(kOwnLinkField), std::string(kLinkSlow)}}};
}

bool is_slow_answer(const EngineError& error) {
    // A failure without the field compares unequal, so an engine's own reply with the same code is
    // not taken for a late answer.
    return qvproto::text_map_get(error.fields, kOwnLinkField) == kLinkSlow;
}

std::expected<qvwin::PipeConnection, EngineError> connect_engine(std::string_view edition) {
    auto endpoint = engine_endpoint(edition);
    auto pipe = qvwin::connect_pipe(endpoint.pipe, kFirstAttemptMs);
    // Any failure of the first connect leads here, not just a missing pipe.
    if (!pipe) {
        auto started = ensure_service_started(endpoint.service);
        if (!started)
            return std::unexpected(EngineError{
                fill(kCouldNotStart, service_start_failure(started.error())),
                kUnavailable,
                {}});
        pipe = qvwin::connect_pipe(endpoint.pipe, kAfterStartMs);
        if (!pipe) return std::unexpected(broken_link_error(pipe.error()));
    }
    // Runs after either connect and before the pipe is handed out, so no request goes to a server
    // that was refused.
    KV_TRY(check_server(*pipe, endpoint.service));
    return std::move(*pipe);
}

std::expected<EngineLink, EngineError> open_engine_link(const qvproto::ClientInfo& client) {
    auto pipe = connect_engine(client.edition);
    KV_TRY(pipe);
    // The values follow the declaration order of EngineLink: not broken, nothing read ahead,
    // position 0, no late replies, empty rooms. A member added in the middle shifts them.
    return EngineLink{client, std::move(*pipe), false, {}, 0, 0, {}};
}

std::string engine_state_text(std::string_view message) {
    unsigned language = current_language.load();
    // Language 0 shows the text as the engine wrote it.
    if (message.empty() || language == 0) return std::string(message);
    if (message == kEngineStopping) return std::string(tr(kEngineStopping));
    // Only a whole message is looked up; one with no translation falls through and is shown
    // unchanged.
    if (auto whole = translate(language, message)) return std::string(*whole);
    return std::string(message);
}

}  // namespace apps
