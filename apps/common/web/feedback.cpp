/*
 * Sends two kinds of request to the service: user feedback, checked and trimmed here first, and
 * the request to forget this device. Feedback calls are independent of each other. Forget calls
 * share a future behind a mutex, so calls that overlap send one request and get the same result.
 */
#include "apps/common/web/feedback.hpp"

#include <future>
#include <mutex>

#include "apps/common/text/text_helpers.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/common/web/web_text.hpp"
#include "qvproto/try.hpp"

namespace apps {
namespace {

constexpr std::size_t kMessageMinChars = 2;
constexpr std::size_t kMessageMaxChars = 20'000;
constexpr std::size_t kContextMaxChars = 2'000;
constexpr std::uint32_t kFeedbackTimeoutMs = 30'000;
constexpr std::uint32_t kForgetTimeoutMs = 15'000;

using ForgetResult = std::expected<void, ServiceError>;

std::mutex g_forget_lock;
std::optional<std::shared_future<ForgetResult>> g_forget_running;

ForgetResult send_forget(std::string_view app_key) {
    // The answer's content is not used; only success or the error reaches the caller.
    auto answer = post_service_json("/api/app/forget", app_key, service_request_body(app_key), kForgetTimeoutMs);
    KV_TRY(answer);
    return {};
}

}  // namespace

std::expected<std::string, ServiceError> send_feedback(std::string_view app_key, std::string_view kind,
                                                       std::string_view message, std::string_view email,
                                                       std::string_view context,
                                                       std::optional<std::string_view> diagnostics) {
    std::string_view text = trim_unicode_space(message);
    std::size_t chars = char_count(text);
    // Both limits are inclusive and apply after trimming, so a message of spaces counts 0
    // characters and is refused without a request.
    if (chars < kMessageMinChars || chars > kMessageMaxChars) {
        return std::unexpected(ServiceError{"feedback_invalid", 400});
    }
    qvproto::JsonValue body = service_request_body(app_key);
    put_member(body, "kind", kind);
    put_member(body, "message", text);
    if (std::string_view address = trim_unicode_space(email); !address.empty()) put_member(body, "email", address);
    // Blank optional fields are left out of the body. An overlong context is shortened to its
    // beginning, whereas an overlong message is refused.
    if (std::string_view note = trim_unicode_space(context); !note.empty()) {
        put_member(body, "context", first_chars(note, kContextMaxChars));
    }
    if (diagnostics && !diagnostics->empty()) {
        // Keeps the end of the diagnostics, where a log has its latest lines.
        put_member(body, "diagnostics", last_bytes_whole_chars(*diagnostics, kFeedbackDiagnosticsLimit));
    }
    auto answer = post_service_json("/api/app/feedback", app_key, body, kFeedbackTimeoutMs);
    KV_TRY(answer);
    return json_string_field(*answer, "ticket");
}

std::expected<void, ServiceError> forget_device(std::string_view app_key) {
    // Stays invalid unless another call is already under way, which is how the code below tells a
    // waiting call from the sending one.
    std::shared_future<ForgetResult> running;
    std::promise<ForgetResult> mine;
    {
        std::lock_guard lock(g_forget_lock);
        if (g_forget_running) {
            running = *g_forget_running;
        } else {
            g_forget_running = mine.get_future().share();
        }
    }
    // Waits with the lock released; the sending call needs it to clear the shared slot before it
    // publishes the result.
    if (running.valid()) return running.get();
    ForgetResult result = send_forget(app_key);
    {
        std::lock_guard lock(g_forget_lock);
        // Cleared before the result is published, so a later call sends a new request instead of
        // picking up a finished one. Waiting calls hold their own copy of the future and are not
        // affected.
        g_forget_running.reset();
    }
    mine.set_value(result);
    return result;
}

// The Chinese text is also the lookup key: if it changes without its table entry, tr finds no
// translation and returns the Chinese.
std::string erase_done_text() { return std::string(tr("已删除这台电脑的使用统计、反馈联系方式和分享记录。")); }

}  // namespace apps
