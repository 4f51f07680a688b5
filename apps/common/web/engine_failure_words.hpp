// Words looked for in the engine's failure messages to name why it could not start. They are
// matched, never shown, so they stay out of the translation tables.
#pragma once

#include <string_view>

namespace apps::engine_failure_words {

inline constexpr std::string_view kTakesEffectAfterRestart = "重启电脑后才能生效";
inline constexpr std::string_view kNeedsRestart = "需要重启";
inline constexpr std::string_view kRestart = "重启";
inline constexpr std::string_view kVirtualizationNotRunning = "虚拟化环境尚未运行";
inline constexpr std::string_view kVirtualization = "虚拟化";
inline constexpr std::string_view kVirtualMachinePlatform = "虚拟机平台";

}  // namespace apps::engine_failure_words
