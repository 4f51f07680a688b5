// The two requests the user makes of the maker's web service: feedback, and erasing what
// the service keeps about this PC.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "apps/common/web/service_client.hpp"

namespace apps {

inline constexpr std::size_t kFeedbackDiagnosticsLimit = 512'000;

// The ticket number, possibly empty.
std::expected<std::string, ServiceError> send_feedback(std::string_view app_key, std::string_view kind,
                                                       std::string_view message, std::string_view email,
                                                       std::string_view context,
                                                       std::optional<std::string_view> diagnostics);
// One erase request at a time: a call made while one runs waits for it and shares its
// outcome instead of sending another.
std::expected<void, ServiceError> forget_device(std::string_view app_key);
std::string erase_done_text();

}  // namespace apps
