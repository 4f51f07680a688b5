// The recovery program's names on this machine: its single-instance id and its folder. Towards
// the web services it is kRecoveryAppKey and kAppVersion.
#pragma once

namespace apps {

inline constexpr const char* kAppId = "recovery";
inline constexpr const char* kAppFolder = "Recovery";

}  // namespace apps
