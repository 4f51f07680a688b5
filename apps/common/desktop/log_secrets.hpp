// Secrets never reach a log: request fields and log texts lose the values of the fields that
// carry a key, a passphrase, a password or a recovery key.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace apps {

inline constexpr std::string_view kMaskedValue = "…";

bool is_secret_field(std::string_view key);
// The pairs in order, secret values replaced by "…", for the log line of a guest call.
std::vector<std::pair<std::string, std::string>> collect_request_fields(
    const std::vector<std::pair<std::string, std::string>>& pairs);
// "name=value" pieces and JSON members "name":"value" of secret fields lose their value.
std::string mask_secrets(std::string_view text);

}  // namespace apps
