#include "apps/common/engine_client/engine_connection.hpp"

#include <unistd.h>

#include <cstdlib>

#include "apps/common/desktop/desktop_system.hpp"
#include "apps/common/text/translation.hpp"
#include "qvproto/engine_messages.hpp"
#include "qvwin/base/host_paths.hpp"
#include "qvwin/base/own_executable.hpp"
#include "qvwin/base/system_helpers.hpp"
#include "qvwin/base/utf8_text.hpp"
#include "qvwin/base/win_error.hpp"
#include "qvwin/service/service_manager.hpp"

namespace apps {
namespace {

constexpr std::int64_t kUnavailable = qvproto::status_number(qvproto::StatusCode::Unavailable);
constexpr std::uint32_t kFirstAttemptMs = 1000;
constexpr std::uint32_t kAfterStartMs = 15000;

constexpr std::string_view kCouldNotStart = "Kestrelvane 后台服务没有运行，也没能启动（{0}）";
constexpr std::string_view kNotTheEngine =
    "连接到的不是 Kestrelvane 后台服务（{0}），已断开。请重新安装 Kestrelvane，或检查电脑上的可疑程序。";
constexpr std::string_view kUnknownProgram = "无法识别的程序";
constexpr std::string_view kConnectionBroke = "和 Kestrelvane 后台服务的连接断开了，请再试一次。";
constexpr std::string_view kNeedsVmPlatform = "需要 Windows 的“虚拟机平台”功能：";
constexpr std::string_view kVmPlatformHelp =
    "需要开启 Windows 的“虚拟机平台”功能并重启一次电脑。可重新运行 Kestrelvane 安装程序自动开启，或在“启用或关闭 Windows 功能”中勾选“虚拟机平台”后重启电脑。";
// Said by the engine as a whole while it shuts down.
constexpr std::string_view kEngineStopping = "后台服务正在停止，请稍后再试。";
constexpr std::string_view kStillReleasing =
    "{0} 上一次关闭时，Windows 的读写卡住了，还没有完全放开。请稍等一会儿再试；一直不行就拔下重插，或重启电脑。";

// Messages are made in the source language; engine_state_text translates them when shown.
std::string fill_source(std::string_view templ, std::string_view argument) {
    std::string args[] = {std::string(argument)};
    return fill_placeholders(templ, args);
}

std::string fill(std::string_view templ, std::string_view argument) {
    return format_translated(templ, argument);
}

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

EngineError not_the_engine(std::string_view program) {
    return EngineError{fill_source(kNotTheEngine, program), kUnavailable, {}};
}

// A server of another non-root user is never the engine, wherever the app runs from.
bool trusted_server_user(const qvwin::PipePeer& peer) {
    return peer.uid == 0 || peer.uid == ::geteuid();
}

std::expected<void, EngineError> check_server(const qvwin::PipeConnection& pipe,
                                              std::string_view service) {
    auto peer = qvwin::pipe_server_peer(pipe);
    if (!peer || peer->pid <= 0) return std::unexpected(not_the_engine(kUnknownProgram));
    auto pid = static_cast<std::uint32_t>(peer->pid);
    auto image = qvwin::process_image_path(pid);
    if (!trusted_server_user(*peer))
        return std::unexpected(not_the_engine(image.value_or(std::string(kUnknownProgram))));

    auto own = qvwin::own_executable_path();
    if (server_accepted(own ? own->string() : std::string(), engine_folder_prefix(),
                        running_service_pid(service), pid, image))
        return {};
    return std::unexpected(not_the_engine(image ? std::string_view(*image) : kUnknownProgram));
}

std::optional<std::string_view> between(std::string_view text, std::string_view head,
                                        std::string_view tail) {
    if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
        return std::nullopt;
    return text.substr(head.size(), text.size() - head.size() - tail.size());
}

}  // namespace

std::string engine_folder_prefix() {
    std::string base;
    for (const char* name : {"ProgramW6432", "ProgramFiles"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            base = value;
            break;
        }
    }
    if (base.empty()) base = (qvwin::host_root() / "Program Files").string();
    while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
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
    if (service_pid && *service_pid == server_pid) return true;
    return server_image && starts_with_lower(*server_image, prefix);
}

EngineEndpoint engine_endpoint(std::string_view edition) {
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

std::expected<qvwin::PipeConnection, EngineError> connect_engine(std::string_view edition) {
    auto endpoint = engine_endpoint(edition);
    auto pipe = qvwin::connect_pipe(endpoint.pipe, kFirstAttemptMs);
    if (!pipe) {
        auto started = ensure_service_started(endpoint.service);
        if (!started)
            return std::unexpected(EngineError{
                fill_source(kCouldNotStart, service_start_failure(started.error())),
                kUnavailable,
                {}});
        pipe = qvwin::connect_pipe(endpoint.pipe, kAfterStartMs);
        if (!pipe) return std::unexpected(broken_link_error(pipe.error()));
    }
    if (auto checked = check_server(*pipe, endpoint.service); !checked)
        return std::unexpected(checked.error());
    return std::move(*pipe);
}

std::expected<EngineLink, EngineError> open_engine_link(const qvproto::ClientInfo& client) {
    auto pipe = connect_engine(client.edition);
    if (!pipe) return std::unexpected(std::move(pipe.error()));
    return EngineLink{client, std::move(*pipe), false, {}, 0};
}

std::string engine_state_text(std::string_view message) {
    unsigned language = current_language.load();
    if (message.empty() || language == 0) return std::string(message);
    if (message == kEngineStopping) return std::string(tr(kEngineStopping));
    if (auto whole = translate(language, message)) return std::string(*whole);

    // A template's text before and after its placeholder.
    auto head = [](std::string_view templ) { return templ.substr(0, templ.find("{0}")); };
    auto tail = [](std::string_view templ) { return templ.substr(templ.find("{0}") + 3); };
    if (auto argument = between(message, head(kCouldNotStart), tail(kCouldNotStart)))
        return fill(kCouldNotStart, *argument);
    if (auto argument = between(message, head(kNotTheEngine), tail(kNotTheEngine)))
        return fill(kNotTheEngine, tr(*argument));
    if (message.starts_with(kNeedsVmPlatform)) return std::string(tr(kVmPlatformHelp));
    if (message.ends_with(tail(kStillReleasing)))
        return fill(kStillReleasing,
                    message.substr(0, message.size() - tail(kStillReleasing).size()));
    return std::string(message);
}

}  // namespace apps
