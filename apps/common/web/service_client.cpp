/*
 * Wraps a request to the web service from envelope to user message. A caller starts with
 * service_request_body, adds its own members and hands the result to post_service_json, which
 * sends it through https_request and lets read_service_answer sort the outcome. Failures come back
 * as a ServiceError, which is_transient_failure and service_error_text then interpret by status
 * and code.
 */
#include "apps/common/web/service_client.hpp"

#include <fmt/format.h>

#include "apps/common/text/translation.hpp"
#include "apps/common/web/machine_identity.hpp"
#include "apps/common/web/product_info.hpp"
#include "apps/common/web/web_endpoints.hpp"

namespace apps {

using qvproto::JsonValue;

JsonValue device_description(std::string_view app_key) {
    JsonValue app = JsonValue::object();
    put_member(app, "product", app_key);
    put_member(app, "flavor", kAppFlavor);
    put_member(app, "version", kAppVersion);
    put_member(app, "build", kAppBuild);
    put_member(app, "os", windows_build_text());
    put_member(app, "arch", kAppArch);
    put_member(app, "model", system_model());
    // The service keeps one language for every device; the interface language stays here.
    put_member(app, "lang", "zh-Hans");
    put_member(app, "region", user_region());
    return app;
}

JsonValue service_request_body(std::string_view app_key) {
    JsonValue body = JsonValue::object();
    put_member(body, "device", device_key(kDeviceLabel));
    put_member(body, "app", device_description(app_key));
    return body;
}

std::expected<JsonValue, ServiceError> read_service_answer(
    const std::expected<HttpsResponse, std::string>& result) {
    // The transport's own text stays out of what the user sees.
    if (!result) return std::unexpected(ServiceError{});
    // Parsed before the status is looked at, because a refusal may also carry JSON with an "error"
    // member.
    auto parsed = qvproto::parse_json(result->body);
    if (result->status == 200) {
        if (parsed && parsed->is_object()) return std::move(*parsed);
        // A 200 whose body is not a JSON object gets status 0, the same as no answer, and so
        // counts as transient.
        return std::unexpected(ServiceError{});
    }
    std::string code = parsed && parsed->is_object() ? json_string_field(*parsed, "error") : std::string();
    // Any status other than 200 ends here, even another 2xx. The code stays empty when the body is
    // not a JSON object.
    return std::unexpected(ServiceError{std::move(code), result->status});
}

std::expected<JsonValue, ServiceError> post_service_json(std::string_view path, std::string_view app_key,
                                                         const JsonValue& body, std::uint32_t timeout_ms) {
    // Base and path are joined as they are, so the slash between them must come from one of the
    // two.
    std::string address = web_endpoints().service_base + std::string(path);
    std::string agent = fmt::format("Kestrelvane-{}/{} ({}; Windows; {})", app_key, kAppVersion, kAppFlavor, kAppArch);
    std::string text = qvproto::write_json(body);
    return read_service_answer(https_request("POST", address, text, "application/json", {}, agent, timeout_ms));
}

std::string json_string_field(const JsonValue& object, std::string_view key) {
    return qvproto::get_text_or_empty(object, key);
}

bool is_transient_failure(const ServiceError& error) {
    return error.status == 0 || error.status == 429 || error.status >= 500;
}

// The order matters: status 0 wins over any code, and the known codes win over the status, so
// "rate_limited" with a 503 gives the advice to wait, not the server error. Otherwise a 400 with
// an unknown code shows that code, and a 404 without one shows 404.
std::string service_error_text(const ServiceError& error) {
    if (error.status == 0) return std::string(tr("连不上服务器，请检查网络后再试。"));
    if (error.code == "rate_limited") return std::string(tr("操作太频繁，请过几分钟再试。"));
    if (error.code == "feedback_email") return std::string(tr("邮箱地址的格式不对。"));
    if (error.code == "feedback_invalid") return std::string(tr("请至少写 2 个字。"));
    if (error.status >= 500) return std::string(tr("服务器暂时出错，请稍后再试。"));
    if (!error.code.empty()) return format_translated("服务器没有接受这个请求（{0}）。", error.code);
    return format_translated("服务器没有接受这个请求（{0}）。", error.status);
}

}  // namespace apps
