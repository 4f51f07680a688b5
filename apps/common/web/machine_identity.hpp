// What the web requests tell about this PC: a stable identity, its region, its system
// build and its product name.
#pragma once

#include <string>
#include <string_view>

namespace apps {

// Computed once per process: the firmware's system UUID ("uuid:" and lower case), else the
// installation's machine GUID, else "unknown-" and the computer name.
const std::string& machine_identity();
// SHA-256 of the label followed by the machine identity, 64 lower-case hexadecimal digits.
std::string device_key(std::string_view label);
// Two upper-case letters, or empty when unknown ("XX", "ZZ" and numeric regions included).
std::string user_region();
std::string region_from_code(std::string_view code);
// "10.0." and the build number, "10.0." alone when it is unknown.
std::string windows_build_text();
// At most 32 letters, digits and " .,()-+_"; firmware placeholder names become empty.
std::string clean_model_name(std::string_view name);
std::string system_model();

}  // namespace apps
