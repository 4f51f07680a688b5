// How the application names itself towards the maker's web services.
#pragma once

#include <string_view>

namespace apps {

inline constexpr std::string_view kAppVersion = "27.1.49.7333";
inline constexpr std::string_view kAppBuild = "7333";
inline constexpr std::string_view kAppArch = "x86_64";
inline constexpr std::string_view kAppFlavor = "direct";
// The recovery application's key towards the web service, the update server and the spool.
inline constexpr std::string_view kRecoveryAppKey = "tidewell";
// The purpose label of the device identifier of every web request and the update rollout.
inline constexpr std::string_view kDeviceLabel = "kestrelvane-dev1";
static_assert(kDeviceLabel.size() == 16);

}  // namespace apps
