// Asking the maker's download server whether a newer version exists, once per start and at
// most once per local day, and the banner's two actions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace apps {

struct UpdateOffer {
    std::string full_version;
    std::string url;
    // Plain text; the banner shows it as such.
    std::string notes;
    std::uint32_t rollout = 100;
    bool required = false;
};

// Local days since 1970, rounded down.
std::int64_t local_day_number();
// Logs the reason and gives the user text for an invalid manifest.
std::string manifest_refused(std::string_view reason);
// Nothing when there is no update; a user text when the check failed.
std::expected<std::optional<UpdateOffer>, std::string> check_for_update(std::string_view app_key, bool beta);
// The check the update thread runs at start; gives the offer to show, if any.
std::optional<UpdateOffer> run_automatic_update_check(std::string_view app_key);
void postpone_update(std::string_view app_key, std::string_view version);
void start_update_download(std::string_view version, std::string_view address);

}  // namespace apps
