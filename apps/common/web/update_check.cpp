/*
 * Asks the download server for a product's newest version and decides whether to offer it.
 * check_for_update fetches latest.json for one channel, refuses it unless address, identity and
 * signature hold, and returns an offer, no offer, or a text for the user.
 * run_automatic_update_check wraps it with state kept in the registry: the day of the last check,
 * a pending required version and a postponed one, each named by the product key plus a suffix.
 * postpone_update writes the last of these in the form offer_not_postponed compares.
 */
#include "apps/common/web/update_check.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/desktop/desktop_registry.hpp"
#include "apps/common/desktop/local_time.hpp"
#include "apps/common/desktop/settings.hpp"
#include "apps/common/desktop/shell_helpers.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/common/web/https_client.hpp"
#include "apps/common/web/machine_identity.hpp"
#include "apps/common/web/product_info.hpp"
#include "apps/common/web/telemetry.hpp"
#include "apps/common/web/telemetry_spool.hpp"
#include "apps/common/web/update_manifest.hpp"
#include "apps/common/web/web_endpoints.hpp"

namespace apps {
namespace {


constexpr std::uint32_t kUpdateTimeoutMs = 15'000;

std::string update_value(std::string_view app_key, std::string_view suffix) {
    return std::string(app_key) + std::string(suffix);
}

// An optional sign and decimal digits only.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
    bool negative = false;
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.starts_with('-')) text.remove_prefix(1), negative = true;
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Leftover characters make the whole text invalid: 19700x gives nothing, not 19700.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
    // The negative range reaches one further, so 9223372036854775808 is accepted only with a minus
    // sign.
    if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
    // Negating while still unsigned keeps the lowest value from overflowing: 0 minus 2^63 wraps to
    // 2^63, which converts to the smallest int64.
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::int64_t local_day_number() {
    std::int64_t local = local_now_seconds();
    // Division rounds towards zero, so a negative remainder takes one day off: second -1 gives 0 -
    // 1 = day -1, and second 86400 gives day 1.
    return local / 86'400 - (local % 86'400 < 0 ? 1 : 0);
}

std::string manifest_refused(std::string_view reason) {
    log_line("update check: latest.json refused: {}", reason);
    return std::string(tr("更新信息无效，请稍后再试。"));
}

std::expected<std::optional<UpdateOffer>, std::string> check_for_update(std::string_view app_key, bool beta) {
    std::string_view channel = beta ? "beta" : "release";
    std::string agent = fmt::format("Kestrelvane-{}/{}", app_key, kAppVersion);
    std::string address = fmt::format("{}/{}/{}/latest.json", web_endpoints().update_base, channel, app_key);
    auto result = https_request("GET", address, std::nullopt, "application/json", {}, agent, kUpdateTimeoutMs);
    if (!result) return std::unexpected(std::string(tr("连不上更新服务器，请检查网络后再试。")));
    if (result->status == 404) {
        return std::unexpected(std::string(beta ? tr("还没有发布公测版。") : tr("还没有发布正式版。")));
    }
    if (result->status != 200) {
        append_log(fmt::format("update check: HTTP {}", result->status));
        return std::unexpected(std::string(tr("检查更新失败，请稍后再试。")));
    }
    auto manifest = qvproto::parse_json(result->body);
    if (!manifest) {
        append_log("update check: latest.json is not JSON");
        return std::unexpected(std::string(tr("检查更新失败，请稍后再试。")));
    }
    auto field = [&](std::string_view key) { return qvproto::get_text_or_empty(*manifest, key); };
    std::string full_version = field("full_version");
    std::string url = field("url");
    if (full_version.empty() || !update_url_allowed(url)) {
        // The {:?} format quotes and escapes the server's text, so a line break in it cannot start
        // a new log line.
        return std::unexpected(manifest_refused(fmt::format("version {:?}, url {:?}", full_version, url)));
    }
    // update_url_allowed has already required a slash after the host, so rfind finds one. The view
    // points into url, which must stay unchanged while it is used.
    std::string_view file_name = std::string_view(url).substr(url.rfind('/') + 1);
    // The signature covers file_name but not the address, so matching the two ties the address to
    // the signed identity. Edition and channel are compared because a manifest for another product
    // or channel can be correctly signed too.
    if (field("edition") != app_key || field("channel") != channel || field("file_name") != file_name) {
        return std::unexpected(manifest_refused("not this product's or channel's, or another file"));
    }
    if (!verify_update_manifest(*manifest)) return std::unexpected(manifest_refused("bad signature"));

    const qvproto::JsonValue* update = qvproto::object_get(*manifest, "update");
    // Only an explicit false ends here; a missing or non-boolean member leaves the decision to the
    // version comparison.
    if (update != nullptr && update->as_bool() != nullptr && !*update->as_bool()) return std::nullopt;
    if (compare_versions(full_version, kAppVersion) <= 0) return std::nullopt;
    std::string minimum_system = field("minimum_system");
    if (!minimum_system.empty() && compare_versions(windows_build_text(), minimum_system) < 0) {
        return std::unexpected(format_translated(
            "新版本 {0} 需要 Windows {1} 或更高版本，这台电脑的系统太旧，不能更新。", full_version, minimum_system));
    }
    // Without min_supported nothing is required. With 2.0 there, an installed 1.9 gets a required
    // offer and an installed 2.0 does not.
    std::string min_supported = field("min_supported");
    return UpdateOffer{
        .full_version = full_version,
        .url = url,
        .notes = field("notes"),
        .rollout = manifest_rollout(*manifest),
        .required = !min_supported.empty() && compare_versions(kAppVersion, min_supported) < 0,
    };
}

std::optional<UpdateOffer> run_automatic_update_check(std::string_view app_key) {
    std::int64_t today = local_day_number();
    std::string key(kUpdatesKey);
    auto checked = reg_get_string(key, update_value(app_key, ".checked"));
    // A missing or unreadable day never equals today, so the check then runs.
    bool checked_today = checked && signed_decimal(*checked) == today;
    auto pending = reg_get_string(key, update_value(app_key, ".required"));
    // A required update keeps being asked for at every start until it is installed.
    bool forced = pending && compare_versions(*pending, kAppVersion) > 0;
    // A pending required version overrides both the user's setting and the once-a-day limit.
    if (!forced && (!check_updates_enabled() || checked_today)) return std::nullopt;

    auto result = check_for_update(app_key, beta_enabled());
    // A failed check returns before the day is stored, so the next start tries again.
    if (!result) {
        log_line("automatic update check: {}", result.error());
        return std::nullopt;
    }
    const std::optional<UpdateOffer>& offer = *result;
    // The day is stored even when there is no offer. It was taken before the request, so a check
    // that runs past midnight counts for the day it began.
    reg_set_string(key, update_value(app_key, ".checked"), std::to_string(today));
    // The empty text clears an earlier required version once the server no longer demands one.
    reg_set_string(key, update_value(app_key, ".required"),
                                 offer && offer->required ? offer->full_version : std::string());
    if (!offer) return std::nullopt;
    auto later = reg_get_string(key, update_value(app_key, ".later"));
    // A required offer skips both postponement and rollout. Other offers need both tests to pass.
    bool shown = offer->required || (offer_not_postponed(offer->full_version, later, today) &&
                                     in_rollout(device_key(kDeviceLabel), offer->full_version, offer->rollout));
    if (!shown) return std::nullopt;
    log_line("update {} offered{}", offer->full_version, offer->required ? " (required)" : "");
    return offer;
}

void postpone_update(std::string_view app_key, std::string_view version) {
    // Version 2.1 put off on day 19700 is stored as 2.1@19700. It lapses by itself the next day,
    // when the day part no longer matches.
    reg_set_string(kUpdatesKey, update_value(app_key, ".later"),
                                 fmt::format("{}@{}", version, local_day_number()));
}

void start_update_download(std::string_view version, std::string_view address) {
    if (!update_url_allowed(address)) {
        append_log(fmt::format("update download refused: {:?}", address));
        return;
    }
    record_event("update_download", {{"version", std::string(version)}});
    shell_open(address);
}

}  // namespace apps
