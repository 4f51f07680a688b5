/*
 * Works out what the requests say about this PC from the registry, system files and environment
 * variables, going on to the next source when one has nothing. The identity is computed once and
 * kept; region, build and model are read again at each call. device_key hashes the identity under
 * a label, while user_region and system_model pass what they find through region_from_code and
 * clean_model_name, which turn unusable text into an empty string.
 */
#include "apps/common/web/machine_identity.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "apps/common/desktop/desktop_system.hpp"
#include "apps/common/text/text_helpers.hpp"
#include "apps/common/web/digests.hpp"
#include "qvproto/utf8.hpp"
#include "qvwin/base/utf8_text.hpp"
#include "qvwin/registry/registry.hpp"

namespace apps {
namespace {

// An unreadable or empty file gives no value, but a blank first line gives an empty string.
std::optional<std::string> first_line_of(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// The installation's GUID; this OS keeps it in the machine id file when the registry
// has none.
std::optional<std::string> machine_guid() {
    if (auto guid = qvwin::read_hklm_text("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid")) return guid;
    return first_line_of("/etc/machine-id");
}

// The order of the sources and the exact spelling of each form feed device_key, so changing either
// gives existing machines a new key. A computer name that is not valid UTF-8 is dropped, which
// leaves just "unknown-".
std::string compute_machine_identity() {
    if (auto uuid = smbios_system_uuid()) return "uuid:" + ascii_lower(*uuid);
    if (auto guid = machine_guid()) return qvwin::unicode_lower(trim_unicode_space(*guid));
    const char* name = std::getenv("COMPUTERNAME");
    std::string text = name != nullptr ? name : "";
    if (qvproto::check_utf8(text)) text.clear();
    return "unknown-" + text;
}

bool alphanumeric(char32_t cp) {
    if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
    // A fixed UTF-8 locale makes the result independent of the process's own locale. It is created
    // once and kept; if that fails, characters beyond ASCII are rejected.
    static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc != static_cast<locale_t>(nullptr) && ::iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

// The territory of a locale name such as "de_DE.UTF-8@euro".
std::string territory_of(std::string_view locale) {
    std::size_t underscore = locale.find('_');
    if (underscore == std::string_view::npos) return {};
    std::string_view rest = locale.substr(underscore + 1);
    // For "de_DE.UTF-8@euro" the rest is "DE.UTF-8@euro", cut at the dot to "DE". Without a dot or
    // "@" the whole rest is kept.
    return std::string(rest.substr(0, rest.find_first_of(".@")));
}

}  // namespace

const std::string& machine_identity() {
    static const std::string identity = compute_machine_identity();
    return identity;
}

std::string device_key(std::string_view label) {
    return sha256_hex(std::string(label) + machine_identity());
}

std::string region_from_code(std::string_view code) {
    // The cut bounds the work and cannot make a long code pass, since 16 characters still fail the
    // length test. "de" becomes "DE", "419" becomes empty.
    std::string upper(code.substr(0, 16));
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    bool letters = upper.size() == 2 && std::all_of(upper.begin(), upper.end(),
                                                    [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!letters || upper == "XX" || upper == "ZZ") return {};
    return upper;
}

std::string user_region() {
    // The user's regional setting here is the locale's territory.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // The first variable that is set decides, even without a territory: LC_ALL=C gives an
        // empty region although LANG may be de_DE.
        if (value != nullptr && *value != '\0') return region_from_code(territory_of(value));
    }
    return {};
}

std::string windows_build_text() {
    auto build = qvwin::read_hklm_text("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber");
    return "10.0." + build.value_or("");
}

std::string clean_model_name(std::string_view name) {
    std::string_view trimmed = trim_unicode_space(name);
    std::string kept;
    std::size_t count = 0;
    // next_code_point advances i, so the loop has no step of its own. The limit of 32 counts kept
    // characters, not bytes, and skipped ones do not use it up.
    for (std::size_t i = 0; i < trimmed.size() && count < 32;) {
        char32_t cp = qvwin::next_code_point(trimmed, i);
        bool allowed = alphanumeric(cp) || (cp < 0x80 && std::string_view(" .,()-+_").find(static_cast<char>(cp)) !=
                                                               std::string_view::npos);
        if (!allowed) continue;
        qvproto::append_utf8(kept, cp);
        ++count;
    }
    // The placeholders consist of allowed characters and fit the limit, so they reach this exact
    // comparison unchanged.
    if (kept == "Default string" || kept == "To be filled by O.E.M." || kept == "System Product Name") return {};
    return kept;
}

std::string system_model() {
    auto name = qvwin::read_hklm_text("HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemProductName");
    // This OS shows the same SMBIOS field under /sys when the registry has none.
    if (!name) name = first_line_of("/sys/class/dmi/id/product_name");
    return clean_model_name(name.value_or(""));
}

}  // namespace apps
