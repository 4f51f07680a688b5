// One HTTPS request on the calling thread: the application's only road to web services.
// https only (redirects included), one time-out for every stage, a bounded answer body,
// the system's trusted certificate authorities and the proxy of the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace apps {

inline constexpr std::size_t kHttpsBodyLimit = 1'048'576;

// Error numbers of the stages, as the Windows HTTP service names them.
inline constexpr std::uint32_t kHttpErrorTimeout = 12002;
inline constexpr std::uint32_t kHttpErrorNameNotResolved = 12007;
inline constexpr std::uint32_t kHttpErrorCannotConnect = 12029;
inline constexpr std::uint32_t kHttpErrorConnectionError = 12030;
inline constexpr std::uint32_t kHttpErrorInvalidServerResponse = 12152;
inline constexpr std::uint32_t kHttpErrorRedirectFailed = 12156;
inline constexpr std::uint32_t kHttpErrorSecureFailure = 12175;

struct HttpsResponse {
    // Any status the server sent, 4xx and 5xx included.
    std::uint32_t status = 0;
    std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// {step} failed: {message} (os error {code})
std::string http_step_error(std::string_view step, std::string_view message, std::uint32_t code);

std::expected<HttpsResponse, std::string> https_request(std::string_view method,
                                                        std::string_view address,
                                                        std::optional<std::string_view> body,
                                                        std::string_view content_type,
                                                        const HttpHeaders& extra_headers,
                                                        std::string_view agent,
                                                        std::uint32_t timeout_ms);

}  // namespace apps
